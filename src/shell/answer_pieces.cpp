#include "shell/answer_pieces.h"

namespace kl::shell {

bool valid_piece_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

size_t answer_piece_end(std::string_view text, size_t at, size_t max_bytes) {
    if (at >= text.size()) return text.size();
    if (max_bytes == 0) max_bytes = 1;
    if (text.size() - at <= max_bytes) return text.size();
    size_t end = at + max_bytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the sequence there.
    size_t back = end;
    while (back > at && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
    if (back > at) return back;
    // One sequence longer than the piece: take it whole.
    end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    return end;
}

}  // namespace kl::shell
