// libFuzzer target: quorix.json text through the configuration reader, and
// the same text parsed as JSON through the value reader (save_config's path).
// Invariants checked:
// - the text reader refuses only text that is not JSON (as nlohmann reads it,
//   a leading byte-order mark and text past a NUL byte aside), and names the
//   place;
// - an accepted configuration, written in either form, reads back equal with
//   nothing noted;
// - the compact form is JSON that the value reader reads back equal;
// - what the value reader accepts, the text reader reads the same, and what
//   the text reader reads without a note, the value reader accepts.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "config/config.h"
#include "support/fuzz_check.h"

using namespace quorix;
using fuzz::check;

namespace {

void check_written_forms(const Config& config) {
  for (const std::string& written : {write_config_pretty(config), respond_config(config)}) {
    const auto again = read_config_text(written);
    check(again.ok() && again->config == config && again->notes.empty(),
          "a written configuration reads back equal, with nothing noted");
  }
  const auto value = nlohmann::json::parse(respond_config(config), nullptr, /*allow_exceptions=*/false);
  check(!value.is_discarded(), "the compact form is JSON (strings must be UTF-8)");
  const auto from_value = read_config_value(value);
  check(from_value.ok() && *from_value == config, "the value reader reads the compact form back equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = read_config_text(text);
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!read) {
    check(read.error().find(" at line ") != std::string::npos, "a refusal names its place in the text");
    // nlohmann skips a byte-order mark and stops reading at a NUL byte.
    const bool lax = text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos;
    check(value.is_discarded() || lax, "only what is not JSON is refused");
  }
  if (read) check_written_forms(read->config);

  if (value.is_discarded()) return 0;
  const auto from_value = read_config_value(value);
  if (from_value && read)
    check(*from_value == read->config, "both readers read what the value reader accepts the same");
  if (read && read->notes.empty())
    check(from_value.ok(), "the value reader accepts what the text reader reads as written");
  if (from_value) check_written_forms(*from_value);
  return 0;
}
