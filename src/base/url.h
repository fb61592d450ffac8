// Absolute URLs and their origins, parsed as the URL Standard parses them for
// the special schemes (http, https, ws, wss, ftp; file and the rest only by
// scheme): one reader for every place that compares hosts or origins, so each
// sees an address as the web engine does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorix {

enum class HostKind { None, Domain, IPv4, IPv6, Opaque };

struct Url {
  std::string scheme;    // lower case, without ':'
  std::string userinfo;  // as written, controls, space and non-ASCII percent-encoded (never part of an origin)
  HostKind host_kind = HostKind::None;
  std::string host;                   // domain in ASCII lower case (IDNA), IPv4 dotted, IPv6 without brackets
  std::optional<std::uint16_t> port;  // absent when none or the scheme's default
  std::string rest;                   // path, query and fragment after the authority, encoded as userinfo is
  std::string href;                   // the whole URL written out again from the parsed parts
};

// Parses an absolute URL; nullopt when it is not one.
std::optional<Url> parse_url(std::string_view text);

// The host as a URL writes it: an IPv6 address in brackets, others as they are.
std::string serialize_host(HostKind kind, const std::string& host);

struct Origin {
  bool opaque = true;
  std::string scheme;
  HostKind host_kind = HostKind::None;
  std::string host;
  std::uint16_t port = 0;  // the effective port, default filled in
  bool operator==(const Origin& other) const;
};

Origin url_origin(const Url& url);
// "scheme://host[:port]", IPv6 in brackets, the default port left out; "null" when opaque.
std::string serialize_origin(const Origin& origin);

}  // namespace quorix
