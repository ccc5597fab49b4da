// Release versions: what reads as a version, and the order that decides whether a
// release is newer than the running build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/release_version.h"

namespace kl::shell {
namespace {

int cmp(const char* a, const char* b) {
    auto va = parse_release_version(a), vb = parse_release_version(b);
    EXPECT_TRUE(va && vb) << a << " / " << b;
    if (!va || !vb) return 0;
    return compare_versions(*va, *vb);
}

TEST(ReleaseVersion, OrdersReleasesAndPreReleasesBySemanticVersionRules) {
    // Each ranks below the next.
    const std::vector<const char*> ascending = {
        "0.9.99",        "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",         "1.0.1",            "1.2.0",      "1.10.0",
        "2.1.9",         "2.1.10",       "2.1.20",        "10.0.0",
    };
    for (size_t i = 0; i < ascending.size(); ++i) {
        for (size_t j = 0; j < ascending.size(); ++j) {
            int expected = i < j ? -1 : (i > j ? 1 : 0);
            int got = cmp(ascending[i], ascending[j]);
            EXPECT_EQ((got > 0) - (got < 0), expected) << ascending[i] << " vs " << ascending[j];
        }
    }
    // A leading "v" and build data do not change the rank.
    EXPECT_EQ(cmp("v2.1.20", "2.1.20"), 0);
    EXPECT_EQ(cmp("2.1.20+build.7", "2.1.20"), 0);
    EXPECT_EQ(cmp("2.1.20-rc.1+a", "2.1.20-rc.1+b"), 0);
}

TEST(ReleaseVersion, RefusesTextThatIsNoVersion) {
    for (const char* text : {"", "2", "2.1", "2.1.20.1", "02.1.20", "2.01.20", "2.1.x", "2.1.20-", "2.1.20-beta..1",
                             "2.1.20-01", "2.1.20-be_ta", "2.1.20+", "2.1.20+a..b", "-2.1.20", " 2.1.20", "2.1.20 ",
                             "V2.1.20", "2..20", "99999999999999999999.0.0", "latest"}) {
        EXPECT_FALSE(parse_release_version(text).has_value()) << '"' << text << '"';
    }
    auto v = parse_release_version("3.0.0-rc.1+build.5");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 3u);
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
}

}  // namespace
}  // namespace kl::shell
