/*
 * Works on text byte by byte as UTF-8, with no locale involved. Trimming decodes whole characters
 * inward from both ends and stops at the first one that is malformed or not white space. The case
 * helpers touch only ASCII letters, so bytes from 0x80 up pass through exactly. No state is kept
 * between calls; trim_space returns a view into the caller's bytes, which must outlive it, while
 * the other string results are new copies.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <cstdint>

namespace quorix {
namespace {

// The White_Space property (Unicode PropList): the ASCII controls 9-13 and
// space, NEL, NBSP, OGHAM SPACE MARK, the U+2000 block, the line and
// paragraph separators, NNBSP, MMSP and the ideographic space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the character starting at text[i]; 0 length when malformed.
size_t decode_at(std::string_view text, size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  // Shifting 0x7F by the length keeps just the payload bits of the lead byte: 0x1F for two bytes,
  // 0x0F for three, 0x07 for four. NBSP, bytes C2 A0, gives 0x02, then 0x02 << 6 | 0x20 = 0xA0.
  char32_t c = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  return len;
}

// Start of the character that ends at text[end-1]; end when malformed.
size_t start_before(std::string_view text, size_t end) {
  size_t i = end;
  for (int k = 0; k < 4 && i > 0; ++k) {
    --i;
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return i;
  }
  return end;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const size_t n = decode_at(text, begin, c);
    if (n == 0 || !is_white_space(c)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    const size_t s = start_before(text, end);
    if (s == end || s < begin) break;
    char32_t c = 0;
    // The character found by stepping back must fill exactly the bytes up to end. For the bytes 20
    // A0, start_before lands on the space, which decodes to one byte, not two, so the stray A0
    // stays and trimming stops.
    if (decode_at(text, s, c) != end - s || !is_white_space(c)) break;
    end = s;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace quorix
