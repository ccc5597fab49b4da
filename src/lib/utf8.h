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

}  // namespace kl
