/*
 * Counts bracket depth over the raw text in one pass, tracking whether it is inside a string so
 * that quoted brackets are ignored.
 */
#include "base/json_nesting.h"

#include <string>

namespace kl {

Status check_json_nesting(std::string_view text, size_t max_depth) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character, a quote included
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > max_depth)
                    return make_error(ErrorKind::BadInput, "nested deeper than " + std::to_string(max_depth) + " levels");
                break;
            case ']':
            case '}':
                // A closer without an opener leaves the depth at zero instead of underflowing, so
                // "]][[" reaches depth two.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return {};
}

}  // namespace kl
