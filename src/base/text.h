// Small text rules shared by every subsystem: Unicode white-space trimming
// (configuration texts are edited by hand and by pages), ASCII-only case
// folding, which keeps non-ASCII bytes exact, and quoting for messages.
#pragma once

#include <string>
#include <string_view>

namespace quorix {

// Trims every character with the Unicode White_Space property (UTF-8) from
// both ends. Malformed UTF-8 is left in place.
std::string_view trim_space(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);

// The text between double quotes, with quotes, backslashes and control
// characters escaped, so a name in a message cannot break its line.
std::string debug_quoted(std::string_view text);

}  // namespace quorix
