// How the process ends: every end goes through end_process (or fatal, which calls it).
// Files still being written when it ends (a half-downloaded update, a copy on its way
// into the vault) are removed first; no destructor runs, since detached threads may still
// use the shared states.
#pragma once

#include <string>

namespace kl {

// Flushes standard output, removes the files registered below and ends the process at
// once with `code`.
[[noreturn]] void end_process(int code);

// `path` is removed if the process ends before it is dropped from the list.
void remove_at_process_end(const std::string& path);
void drop_from_process_end(const std::string& path);
bool is_removed_at_process_end(const std::string& path);

}  // namespace kl
