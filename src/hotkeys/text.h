// Small text rules shared by the hotkey readers: Unicode white-space trimming
// (configuration texts are edited by hand and by pages) and ASCII-only case
// folding, which keeps non-ASCII bytes exact.
#pragma once

#include <string>
#include <string_view>

namespace quorix::hk {

// Trims every character with the Unicode White_Space property (UTF-8) from
// both ends. Malformed UTF-8 is left in place.
std::string_view trim_space(std::string_view text);

std::string ascii_upper(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace quorix::hk
