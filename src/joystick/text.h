// Small text helpers shared by the control-name grammar and device naming.
#pragma once

#include <string>
#include <string_view>

namespace quorix::joy_detail {

// Trims every Unicode White_Space character (UTF-8) from both ends.
std::string_view trim_space(std::string_view text);

// ASCII-only case changes; other bytes (UTF-8 included) pass through.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace quorix::joy_detail
