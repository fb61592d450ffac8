/*
 * Trims white space and changes ASCII case directly on UTF-8 bytes, with no locale involved.
 * Trimming applies one white-space test from the front, then from the back after stepping to a
 * character's first byte. It returns a view into the caller's bytes, while the case changes return
 * new strings.
 */
#include "joystick/text.h"

#include <cstdint>

namespace quorix::joy_detail {
namespace {

// Length in bytes of the White_Space character that starts at text[i], or 0.
size_t space_at(std::string_view t, size_t i) {
  auto b = [&](size_t k) { return static_cast<std::uint8_t>(t[k]); };
  const size_t left = t.size() - i;
  const std::uint8_t c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && left >= 2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  // Guards the two reads below against running past the end.
  if (left < 3) return 0;
  const std::uint8_t c1 = b(i + 1), c2 = b(i + 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  // U+2000 to U+200A, U+2028, U+2029 and U+202F; zero-width space U+200B (last byte 0x8B) is kept.
  if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// Start of the UTF-8 character that ends just before `end`.
size_t char_start_before(std::string_view t, size_t end) {
  size_t i = end - 1;
  while (i > 0 && (static_cast<std::uint8_t>(t[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = char_start_before(text, end);
    // The length must reach `end` exactly: E3 80 80 80 measures 3 of 4 bytes, so the stray byte
    // stays.
    if (start < begin || space_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace quorix::joy_detail
