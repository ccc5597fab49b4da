// UTF-8 text: the strict validity check, repairs of invalid bytes, Unicode and ASCII case,
// and white space trimmed from the ends.
#pragma once

#include <string>
#include <string_view>

namespace kl {

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Copies s with every byte that is not part of a valid sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view s);
// Copies s with every such byte written as the four characters \xNN (upper-case hex).
std::string escape_invalid_utf8(std::string_view s);

std::string utf8_lower_text(std::string_view s);  // Unicode lower-casing
std::string utf8_upper_text(std::string_view s);  // Unicode upper-casing
// Only the letters A to Z (a to z) change; every other byte stays.
std::string ascii_lower(std::string s);
std::string ascii_upper(std::string s);

// White space (the Unicode White_Space set) removed from both ends of UTF-8 text.
std::string trim_white_space(std::string_view s);

}  // namespace kl
