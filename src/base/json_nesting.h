// How deeply a JSON text nests, measured on the raw text before it is parsed: the
// reader and the values it builds recurse once per level, so a text nested too deeply
// would end the process. Outside input (a request line, a bridge call's arguments) is
// measured first and refused past the limit.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace kl {

// No request of the application comes near it: a scan's settings nest three levels.
inline constexpr size_t kMaxJsonNesting = 256;

// An error "nested deeper than 256 levels" when an array or object of `text` lies deeper
// than `max_depth`. Brackets inside strings do not count; the text need not be valid JSON.
Status check_json_nesting(std::string_view text, size_t max_depth = kMaxJsonNesting);

}  // namespace kl
