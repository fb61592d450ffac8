// Absolute-URL parsing as the URL Standard does it for the special schemes,
// which is what the download-origin rule and the navigation guard compare.
// International domain names go through libidn2 (UTS #46, non-transitional),
// the mapping the standard uses.
#include <idn2.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "base/url.h"

namespace quorix {
namespace {

// An empty result also tells callers that the scheme has no network origin: url_origin treats such
// a scheme as opaque. parse_url and serialize_origin dereference the result unchecked, so they may
// do that only for the schemes listed here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// file is special but has no default port, hence the extra test; parse_url must return for file
// before it reaches its port handling.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// The cast is required: isxdigit is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Leading and trailing C0 controls and spaces go; tabs and newlines go anywhere.
std::string strip_input(std::string_view in) {
  size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) {
    if (in[i] == '\t' || in[i] == '\n' || in[i] == '\r') continue;
    out.push_back(in[i]);
  }
  return out;
}

// A percent sign without two hex digits behind it is copied as it stands, so this cannot fail. The
// result may hold any byte, NUL included, which is why the host is checked after decoding and not
// before.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(std::strtol(std::string(in.substr(i + 1, 2)).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// One IPv4 part: 0x.. hexadecimal, 0.. octal, else decimal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as zero; a lone "0" never gets here empty, because the octal prefix is
  // removed only when more characters follow.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d;
    if (is_ascii_digit(c)) d = c - '0';
    else if (radix == 16 && is_hex(c)) d = lower(c) - 'a' + 10;
    else return std::nullopt;
    // A digit outside the radix rejects the part: "08" is octal, so its 8 fails, and the host is
    // refused rather than read as decimal.
    if (d >= radix) return std::nullopt;
    value = value * radix + d;
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: too big either way
  }
  return value;
}

// Yields one part more than there are separators, so the result is never empty and callers may use
// back() freely. The parts are views into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Decides whether a host must be an IPv4 address. Only the last label counts, after one trailing
// dot is dropped: "a.1" and "a.0x" qualify, and parse_host then rejects them if parse_ipv4 fails
// instead of falling back to a domain name.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills all the bytes the earlier parts leave over, so its limit depends on the
  // count: 2^32 for one part, 2^8 for four. "127.1" has two parts, so the limit is 2^24, and 127
  // << 24 plus 1 gives 127.0.0.1.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 255, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
}

// Takes the text between the brackets. piece is the next of the eight 16-bit slots to fill, and
// compress is the slot just after the "::", or -1 while none was seen; a second "::" is refused.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" uses up one slot, which stays zero, so it stands for at least one zero piece.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      char c = lower(static_cast<char>(at(p)));
      value = value * 16 + (is_ascii_digit(c) ? c - '0' : c - 'a' + 10);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so step back and read
      // them again as decimal. The tail needs two free slots, hence the limit of 6 on piece.
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          int n = at(p) - '0';
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end of the address, last one first, leaving zeros in
    // the gap. For "1::2", compress is 2 and piece is 3, so one swap moves the 2 from slot 2 to
    // slot 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Written out with the first longest run of two or more zero pieces compressed.
  int best = -1, best_len = 1;
  // The strict comparison below keeps the earlier of two equally long runs, and best_len starting
  // at 1 leaves a single zero piece written out.
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // only a run at slot 0 has to write both.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ":";
  }
  return out;
}

// Code points a domain may not contain (the standard's forbidden domain code points).
bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F || c == '%') return true;
  static constexpr std::string_view kForbidden = "#/:<>?@[\\]^|";
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Returns the lower-case ASCII form on which hosts are compared. Plain ASCII names skip libidn2,
// but a label starting with "xn--" goes through it even when all ASCII, so that its encoding is
// checked. Forbidden characters are left for parse_host to reject.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered;
  for (char c : domain) lowered.push_back(lower(c));
  bool punycode_label = false;
  for (auto label : split(lowered, '.'))
    if (label.substr(0, 4) == "xn--") punycode_label = true;
  if (ascii && !punycode_label) return lowered;
  // libidn2 reads a C string: a decoded %00 would silently cut the host short.
  // U+0000 is a forbidden domain code point anyway.
  if (domain.find('\0') != std::string::npos) return std::nullopt;
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()), reinterpret_cast<uint8_t**>(&out),
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || !out) return std::nullopt;
  std::string result(out);
  // The buffer belongs to libidn2, so it is copied into result first and then released with the
  // library's own function.
  idn2_free(out);
  for (auto& c : result) c = lower(c);
  return result;
}

struct Host {
  HostKind kind;
  std::string text;
};

std::optional<Host> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return Host{HostKind::IPv6, *v6};
  }
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain_char(c)) return std::nullopt;
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return Host{HostKind::IPv4, *v4};
  }
  return Host{HostKind::Domain, *ascii};
}

// Percent-encodes what the standard encodes in every part after the host:
// C0 controls, space, '"', '<', '>', DEL and every non-ASCII byte. The
// written form goes to curl as a C string, so a raw NUL there would end the
// address early, at a host the origin rule never saw.
std::string encode_after_host(std::string_view in) {
  std::string out;
  for (unsigned char c : in) {
    // The percent sign is not in this list, so escapes already present are kept and not encoded
    // twice: "a b%20" becomes "a%20b%20".
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>') {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

// Url and Origin hold IPv6 hosts without brackets; they are added here, as otherwise the address's
// colons would run into the port.
std::string serialize_host(HostKind kind, const std::string& host) {
  return kind == HostKind::IPv6 ? "[" + host + "]" : host;
}

std::optional<Url> parse_url(std::string_view text) {
  std::string in = strip_input(text);
  size_t colon = in.find(':');
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(in[0])) return std::nullopt;
  Url url;
  for (size_t i = 0; i < colon; ++i) {
    char c = in[i];
    if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    url.scheme.push_back(lower(c));
  }
  // A view into in, the local stripped copy; whatever goes into url is copied out of it before the
  // function returns.
  std::string_view after = std::string_view(in).substr(colon + 1);
  if (!is_special(url.scheme)) {
    // Only the scheme matters for these: their origin is opaque (blob: aside).
    url.host_kind = HostKind::Opaque;
    url.rest = std::string(after);
    url.href = url.scheme + ":" + url.rest;
    return url;
  }
  if (url.scheme == "file") {
    url.rest = std::string(after);
    url.href = "file:" + url.rest;
    return url;
  }
  // Special schemes: any run of slashes or backslashes leads to the authority.
  size_t p = 0;
  while (p < after.size() && (after[p] == '/' || after[p] == '\\')) ++p;
  after.remove_prefix(p);
  size_t end = after.find_first_of("/\\?#");
  std::string_view authority = after.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.userinfo = encode_after_host(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port_text;
  size_t bracket = authority.rfind(']');
  size_t port_colon = authority.rfind(':');
  // A colon inside the brackets belongs to the IPv6 address: "[::1]" has no port, while in
  // "[::1]:8080" the last colon lies behind the bracket and splits it off.
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  if (host.empty()) return std::nullopt;
  auto parsed = parse_host(host);
  if (!parsed) return std::nullopt;
  url.host_kind = parsed->kind;
  url.host = parsed->text;
  if (!port_text.empty()) {
    if (!std::all_of(port_text.begin(), port_text.end(), is_ascii_digit)) return std::nullopt;
    std::uint64_t port = 0;
    for (char c : port_text) {
      port = port * 10 + static_cast<unsigned>(c - '0');
      // Checking after each digit keeps the number small, so a digit string of any length cannot
      // overflow it.
      if (port > 65535) return std::nullopt;
    }
    if (port != *default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
  }
  std::string path = encode_after_host(rest);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  url.rest = path;
  url.href = url.scheme + "://" + (url.userinfo.empty() ? "" : url.userinfo + "@") +
             serialize_host(url.host_kind, url.host) + (url.port ? fmt::format(":{}", *url.port) : "") + url.rest;
  return url;
}

// An opaque origin equals nothing, not even itself, so two unknown origins never count as the same
// one.
bool Origin::operator==(const Origin& other) const {
  if (opaque || other.opaque) return false;
  return port == other.port && scheme == other.scheme && host_kind == other.host_kind && host == other.host;
}

Origin url_origin(const Url& url) {
  if (url.scheme == "blob") {
    // A blob URL that wraps an http(s) URL takes that URL's origin.
    auto inner = parse_url(url.rest);
    // The inner scheme must be http or https, so a blob inside a blob gets no origin and the
    // recursion goes one level deep at most.
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return url_origin(*inner);
    return {};
  }
  auto def = default_port(url.scheme);
  if (!def || url.host_kind == HostKind::None || url.host_kind == HostKind::Opaque) return {};
  Origin o;
  o.opaque = false;
  o.scheme = url.scheme;
  o.host_kind = url.host_kind;
  o.host = url.host;
  // The default port is filled in, so an origin has a real number to compare even where parse_url
  // left the port unset.
  o.port = url.port.value_or(*def);
  return o;
}

// A non-opaque origin must have a scheme that default_port knows, since its result is
// dereferenced; url_origin clears opaque only for those.
std::string serialize_origin(const Origin& origin) {
  if (origin.opaque) return "null";
  std::string out = origin.scheme + "://" + serialize_host(origin.host_kind, origin.host);
  if (origin.port != *default_port(origin.scheme)) out += fmt::format(":{}", origin.port);
  return out;
}

}  // namespace quorix
