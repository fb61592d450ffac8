// libFuzzer target: quorix.json text through the configuration reader, and
// the same text parsed as JSON through the value reader (save_config's path).
// Invariants checked:
// - every refusal of the text names the place in it (" at line L column C");
// - an accepted configuration, written in either form, reads back equal;
// - the compact form is JSON that the value reader reads back equal;
// - a text the text reader accepts reads the same through the value reader.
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
    check(again.ok() && *again == config, "a written configuration reads back equal");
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
  if (!read) check(read.error().find(" at line ") != std::string::npos, "a refusal names its place in the text");
  if (read) check_written_forms(*read);

  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  const auto from_value = read_config_value(value);
  if (read) {
    check(from_value.ok() && *from_value == *read, "the value reader reads what the text reader accepts the same");
  } else if (from_value) {
    check_written_forms(*from_value);
  }
  return 0;
}
