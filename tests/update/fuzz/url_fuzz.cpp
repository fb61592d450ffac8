// libFuzzer target: absolute URLs through the URL reader and the update's
// download-origin rule. Invariants checked:
// - a URL with a host is written without raw controls, spaces or non-ASCII,
//   and with quotes and angle brackets escaped after the host;
// - an accepted URL's written form reads back to the same parts;
// - a tuple origin's written form reads back to the same origin;
// - every URL has the same origin as itself, and an opaque one matches nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "support/fuzz_check.h"
#include "update/update.h"

using namespace quorix;
using namespace quorix::update;
using quorix::fuzz::check;

namespace {

bool same(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.userinfo == b.userinfo && a.host_kind == b.host_kind && a.host == b.host &&
         a.port == b.port && a.rest == b.rest && a.href == b.href;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = parse_url(text);
  (void)download_origin_text(text);
  if (!url) return 0;

  if (url->host_kind != HostKind::Opaque && url->scheme != "file") {
    for (unsigned char c : url->href)
      check(c > 0x20 && c < 0x7F, "a URL with a host is written in printable ASCII (it goes to curl as a C string)");
    for (const std::string* part : {&url->userinfo, &url->rest})
      check(part->find_first_of("\"<>") == std::string::npos, "quotes and angle brackets after the host are escaped");
  }
  const auto again = parse_url(url->href);
  check(again && same(*url, *again), "a URL's written form reads back to the same parts");

  const Origin origin = url_origin(*url);
  check(origin.opaque || origin == url_origin(*again), "a URL has its own origin");
  check(matches_update_origin(text, {*url}) == !origin.opaque, "a URL matches its own endpoint unless opaque");
  if (!origin.opaque) {
    const auto written = parse_url(serialize_origin(origin));
    check(written && url_origin(*written) == origin, "an origin's written form reads back to it");
  }
  return 0;
}
