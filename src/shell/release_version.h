// Release versions in semantic-version order: numeric major.minor.patch, an optional
// pre-release ("-beta.2") that ranks below its release, build data ("+abc") ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::shell {

struct ReleaseVersion {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
};

// "2.1.20", "v2.1.20", "3.0.0-rc.1+build.5"; nothing for any other text (leading zeros,
// missing parts, empty identifiers, numbers too large for 64 bits).
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// <0, 0 or >0 as a ranks below, equal to or above b.
int compare_versions(const ReleaseVersion& a, const ReleaseVersion& b);

}  // namespace kl::shell
