// Large answers in pieces. The web view reads a response body 8 KiB at a time, one turn
// of the loop each, which makes tens of megabytes take seconds. A call that asks for it
// (the request header below, carrying the call's id) gets its JSON answer as text in
// pieces of about a megabyte, each handed to the page by a script call in the order of
// the outbox, and then an empty response that names the id.
#pragma once

#include <cstddef>
#include <string_view>

namespace kl::shell {

inline constexpr const char* kAnswerPiecesHeader = "Kestralune-Answer-Pieces";
inline constexpr size_t kAnswerPieceBytes = size_t{1} << 20;

// An id the page may give: 1 to 64 letters, digits, '.', '-' or '_'.
bool valid_piece_id(std::string_view id);

// Where the piece of `text` starting at `at` ends: at most max_bytes further, never
// inside a UTF-8 sequence (a sequence longer than max_bytes is never cut either).
size_t answer_piece_end(std::string_view text, size_t at, size_t max_bytes = kAnswerPieceBytes);

}  // namespace kl::shell
