/*
 * Parses version text into a ReleaseVersion and orders two versions by semantic-version
 * precedence. Parsing strips a leading 'v', checks and drops any build data after the first '+',
 * splits off the pre-release after the first '-', and then requires exactly three numeric parts.
 * Comparison looks at the three numbers first and then at the pre-release identifiers.
 */
#include "shell/release_version.h"

#include <algorithm>
#include <charconv>

namespace kl::shell {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// A numeric part: digits without a leading zero, fitting 64 bits.
std::optional<uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    uint64_t v = 0;
    // Text made only of digits can still overflow: any value above 2^64 - 1 makes from_chars
    // report out of range, and the text is rejected.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Always yields at least one part and keeps empty ones. For example, "a..b" gives a, an empty part
// and b, and "" gives one empty part; the callers' checks then reject the empty parts.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        size_t at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// For example, "2" ranks below "10" by length, "9" ranks below "alpha", and alphanumeric
// identifiers compare bytewise, so "Beta" ranks below "alpha".
int compare_identifiers(const std::string& a, const std::string& b) {
    bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        // Numeric identifiers have no leading zeros: the longer one is the larger.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (an != bn) return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
    if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
    if (size_t plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.'))
            if (!identifier_chars(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    std::string_view pre;
    // Hyphens are allowed inside pre-release identifiers, so only the first '-' splits the text:
    // "1.0.0-rc-1" has the single identifier "rc-1".
    if (size_t dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        text = text.substr(0, dash);
        if (pre.empty()) return std::nullopt;
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    ReleaseVersion v{*major, *minor, *patch, {}};
    if (!pre.empty()) {
        for (auto id : split(pre, '.')) {
            // Numeric pre-release identifiers follow the same number rules as the core, so "rc.01"
            // is rejected while "rc.0a" is kept.
            if (!identifier_chars(id) || (all_digits(id) && !number(id))) return std::nullopt;
            v.pre_release.emplace_back(id);
        }
    }
    return v;
}

int compare_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A release ranks above every pre-release of it.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        if (a.pre_release.empty() == b.pre_release.empty()) return 0;
        return a.pre_release.empty() ? 1 : -1;
    }
    size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (size_t i = 0; i < n; ++i)
        if (int c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
    // When the shared leading identifiers are all equal, the longer list ranks higher: 1.0.0-alpha
    // is below 1.0.0-alpha.1.
    if (a.pre_release.size() == b.pre_release.size()) return 0;
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace kl::shell
