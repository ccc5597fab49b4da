/*
 * Splits a file name into its extension, last component and stem; a part that is not valid UTF-8
 * is reported as missing or as "Unknown".
 */
#include "base/file_names.h"

#include "base/utf8.h"

namespace kl {

namespace fs = std::filesystem;

std::optional<std::string> path_extension(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    size_t dot = name.rfind('.');
    // A dot at index 0 marks a hidden name, not an extension: ".bashrc" has none, while "a.tar.gz"
    // gives "gz".
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return std::nullopt;
    return ext;
}

std::optional<std::string> path_file_name(const std::string& path) {
    // Trailing slashes are skipped: for "/a/b//" end is 3 and the previous slash is at 2, giving
    // "b". A path made only of slashes gives nothing.
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return std::nullopt;
    size_t begin = path.rfind('/', end);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::string name = path.substr(begin, end + 1 - begin);
    if (name == "." || name == "..") return std::nullopt;
    return name;
}

std::string file_stem_title(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return "Unknown";
    size_t dot = name.rfind('.');
    std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    if (!is_valid_utf8(stem)) return "Unknown";
    return stem;
}

}  // namespace kl
