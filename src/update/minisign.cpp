// The minisign format, checked with libsodium's Ed25519 and BLAKE2b-512.
#include <sodium.h>

#include <fmt/format.h>

#include <mutex>

#include "update/signature.h"

namespace quorix::update {
namespace detail {
namespace {

// Can be called before each use: the work is done once, and other threads wait for it. If the
// lambda throws, the flag stays unset and the next call tries again. The failure is an exception,
// not a Failure value.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

// Strict base64 of one line of a key or signature file, of an exact size.
template <size_t N>
bool decode_exact(std::string_view text, std::array<unsigned char, N>& out) {
  size_t len = 0;
  // No characters are ignored, and with a null end pointer any unread rest is an error, so a stray
  // space fails the line. Data longer than N fails here too; the length test after it catches data
  // that is too short.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  return len == N;
}

}  // namespace

// Checks shape and value: each lead byte must have its continuation bytes, and the code point must
// be one UTF-8 may encode. An empty string is valid.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the sequence's last byte, so it must lie inside the string before the
    // loop reads it.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the number of continuation bytes and rejects overlong forms: C0 80
    // decodes to 0, below the 0x80 a two-byte form must reach. Surrogates and values past 0x10FFFF
    // are rejected as well.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// A final newline adds no empty line, and an empty text gives no lines.
std::vector<std::string> signature_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string::npos ? text.size() : lf;
    std::string line = text.substr(start, end - start);
    // One carriage return is dropped, and only before a newline: "a\r\nb\r" gives "a" and "b\r".
    if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::optional<SignatureLines> read_signature_lines(const std::vector<std::string>& lines) {
  if (lines.size() < 4) return std::nullopt;
  // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature, copied out below in
  // that order.
  std::array<unsigned char, 74> sig{};
  SignatureLines out;
  if (!decode_exact(lines[1], sig) || !decode_exact(lines[3], out.global_signature)) return std::nullopt;
  std::copy(sig.begin(), sig.begin() + 2, out.algorithm.begin());
  std::copy(sig.begin() + 2, sig.begin() + 10, out.key_id.begin());
  std::copy(sig.begin() + 10, sig.end(), out.signature.begin());
  return out;
}

bool trusted_comment_signed(const SignatureLines& sig, std::string_view comment, const PublicKey& key) {
  init_sodium();
  if (sig.key_id != key.key_id) return false;
  // The signed message is the 64 signature bytes followed by the comment text without its prefix,
  // which ties the comment to this one package signature.
  std::vector<unsigned char> message(sig.signature.begin(), sig.signature.end());
  message.insert(message.end(), comment.begin(), comment.end());
  return crypto_sign_verify_detached(sig.global_signature.data(), message.data(), message.size(), key.key.data()) == 0;
}

// Walks from the last byte to the first, so the bytes 01 02 print as 0201.
std::string hex(const unsigned char* data, size_t size) {
  std::string out;
  // minisign writes key ids as a little-endian 64-bit number.
  for (size_t i = size; i-- > 0;) out += fmt::format("{:02X}", data[i]);
  return out;
}

}  // namespace detail

// Accepts whitespace anywhere and missing padding, but no data after an "=". Up to 7 leftover bits
// are dropped, so "TQ" and "TQ==" both give "M".
std::optional<std::string> decode_base64_lenient(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int pending = 0;
  bool padding = false;
  for (unsigned char c : text) {
    int v;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;
    if (padding) return std::nullopt;
    // Six bits are added per character and a byte is taken once eight are waiting. For "TW", 19
    // and 22 make 1238 with 12 bits pending; shifted right by 4 that is 77, "M". Older bits fall
    // off the top of the unsigned value after they have been written out.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>((bits >> pending) & 0xFF));
    }
  }
  return out;
}

Result<PublicKey> parse_pubkey_setting(std::string_view setting) {
  auto file = decode_base64_lenient(setting);
  if (!file) return Failure{"the update verification key is not base64"};
  auto lines = detail::signature_lines(*file);
  // The setting is a whole key file in base64, and its second line is base64 again. That line
  // holds 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
  std::array<unsigned char, 42> raw{};
  if (lines.size() < 2 || !detail::decode_exact(lines[1], raw))
    return Failure{"the update verification key is not a minisign public key"};
  if (raw[0] != 'E' || raw[1] != 'd')
    return Failure{"the update verification key is not an Ed25519 minisign key"};
  PublicKey key;
  std::copy(raw.begin() + 2, raw.begin() + 10, key.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), key.key.begin());
  return key;
}

// Succeeds only if both signatures hold: the one over the package and the one over the trusted
// comment. Each failure has its own text.
Result<std::monostate> verify_package(const std::vector<unsigned char>& package, std::string_view signature_text,
                                      const PublicKey& key) {
  detail::init_sodium();
  auto text = decode_base64_lenient(signature_text);
  if (!text || !detail::valid_utf8(*text)) return Failure{"the package's signature is not a minisign signature"};
  auto lines = detail::signature_lines(*text);
  auto sig = detail::read_signature_lines(lines);
  static constexpr std::string_view kUntrusted = "untrusted comment: ";
  static constexpr std::string_view kTrusted = "trusted comment: ";
  // `sig` is tested first: when it is set there are at least four lines, so lines[0] and lines[2]
  // exist.
  if (!sig || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    return Failure{"the package's signature is not a minisign signature"};
  // The id only picks out a wrong key early for a clearer message; the proof is the signature
  // check below.
  if (sig->key_id != key.key_id)
    return Failure{fmt::format("the package is signed with key {}, not the release key {}",
                               detail::hex(sig->key_id.data(), 8), detail::hex(key.key_id.data(), 8))};
  int rc;
  // "Ed" signs the package bytes themselves, "ED" their 64-byte BLAKE2b hash. The case of the
  // second letter decides which bytes are verified.
  if (sig->algorithm[0] == 'E' && sig->algorithm[1] == 'd') {
    rc = crypto_sign_verify_detached(sig->signature.data(), package.data(), package.size(), key.key.data());
  } else if (sig->algorithm[0] == 'E' && sig->algorithm[1] == 'D') {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    return Failure{"the package's signature uses an unknown algorithm"};
  }
  if (rc != 0) return Failure{"the package's signature does not match its contents"};
  // signature_lines may leave carriage returns at the end of a line, and they are not part of the
  // signed text, so they are removed before the comment is checked.
  std::string comment = lines[2].substr(kTrusted.size());
  while (!comment.empty() && comment.back() == '\r') comment.pop_back();
  if (!detail::trusted_comment_signed(*sig, comment, key))
    return Failure{"the package's signature has a trusted comment the release key did not sign"};
  return std::monostate{};
}

}  // namespace quorix::update
