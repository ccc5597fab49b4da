// The parts of a file's name that records and checks use. Names are bytes on Linux: a
// part that is not valid UTF-8 is reported as missing rather than turned into other text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kl {

// The extension of the file name (after its last dot, not a leading one) when it is valid UTF-8.
std::optional<std::string> path_extension(const std::filesystem::path& path);

// The last component of a path written with '/' (trailing slashes ignored); nothing when
// there is none or it is "." or "..".
std::optional<std::string> path_file_name(const std::string& path);

// The file name without its extension, or "Unknown" when there is none or it is not UTF-8.
std::string file_stem_title(const std::filesystem::path& path);

}  // namespace kl
