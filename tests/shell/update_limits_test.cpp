// What an update endpoint can make the service write or wait for: a package above the
// size limit, one that does not fit beside the executable, a check or a download that
// trickles on for ever. Each is refused with its own text and leaves the executable as it
// was, alone in its folder.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "shell/update_fixtures.h"
#include "shell/update_service.h"

namespace kl::shell {
namespace {

using namespace update_fixtures;
using namespace std::chrono_literals;

TEST(UpdateLimits, APackageAboveTheSizeLimitIsRefused) {
    UpdateWorld w;  // packages of at most 1 MiB
    const std::string at_limit = w.package + random_bytes((1u << 20) - w.package.size());
    const std::string over = at_limit + "x";
    TestRoute huge{200, w.package};
    huge.declared_length = 10ull << 40;
    TestRoute over_declared{200, over};
    TestRoute over_undeclared{200, over};
    over_undeclared.declare_length = false;

    struct Case {
        const char* what;
        TestRoute package;
        std::string error;
        bool downloads;
    } cases[] = {
        {"10 TB declared", huge, "the package is 10995116277760 bytes, more than the 1048576 bytes an update may have",
         false},
        {"one byte over, declared", over_declared,
         "the package is 1048577 bytes, more than the 1048576 bytes an update may have", false},
        {"one byte over, not declared", over_undeclared,
         "the package is larger than the 1048576 bytes an update may have", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        w.offer("2.2.0", c.package, w.signer.sign(c.package.body));
        Reports reports = expect_refused(w, w.settings, must_offer(w.settings), "Failed to download update: " + c.error);
        EXPECT_EQ(reports.started_count, c.downloads ? 1 : 0) << "the page is never told of a size that is refused";
    }

    // A package of exactly the limit installs.
    TestRoute exact{200, at_limit};
    exact.declare_length = false;
    w.offer("2.2.0", exact, w.signer.sign(at_limit));
    Reports reports;
    Status s = download_and_install(w.settings, must_offer(w.settings), reports);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(read_file(w.exe), at_limit);
}

// A volume of its own, as small as asked, mounted over `folder` while it lives.
class SmallVolume {
public:
    SmallVolume(const fs::path& folder, size_t bytes) : folder_(folder) {
        std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) mounted_ = true;
        else error_ = std::strerror(errno);
    }
    ~SmallVolume() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

    uint64_t free_bytes() const {
        struct statvfs st{};
        if (::statvfs(folder_.c_str(), &st) != 0) return 0;
        return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    }

private:
    fs::path folder_;
    bool mounted_ = false;
    std::string error_;
};

TEST(UpdateLimits, APackageThatDoesNotFitBesideTheExecutableIsRefused) {
    UpdateWorld w;
    SmallVolume volume(w.exe.parent_path(), 128 * 1024);
    if (!volume.mounted()) GTEST_SKIP() << "cannot mount a small volume here: " << volume.error();
    w.reset_executable();
    w.offer();
    const OfferedUpdate u = must_offer(w.settings);
    const uint64_t free = volume.free_bytes();
    ASSERT_LT(free, w.package.size());

    // A declared size is checked against the free space before a byte is written.
    Reports reports = expect_refused(w, w.settings, u,
                                     "Failed to install update: the package is " + std::to_string(w.package.size()) +
                                         " bytes but only " + std::to_string(free) + " bytes are free in " +
                                         w.exe.parent_path().string());
    EXPECT_EQ(reports.started_count, 0);

    // Without one the volume fills; the partial file goes and the space comes back.
    TestRoute undeclared{200, w.package};
    undeclared.declare_length = false;
    w.server.route("/pkg", undeclared);
    Status s = download_and_install(w.settings, u, reports);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("Failed to install update: cannot write " + w.exe.parent_path().string() + "/", 0), 0u)
        << s.error();
    EXPECT_TRUE(s.error().ends_with(": No space left on device")) << s.error();
    EXPECT_EQ(read_file(w.exe), w.old_exe);
    EXPECT_EQ(w.app_folder(), std::vector<std::string>{"kestralune"});
    EXPECT_EQ(volume.free_bytes(), free);
}

// A server that sends a byte every 50 ms is never quiet for the 1 s that counts as a
// stall, and would take hours to finish: the whole check and the whole download are bounded.
TEST(UpdateLimits, ACheckOrDownloadThatTakesTooLongIsEnded) {
    UpdateWorld w;
    TestRoute trickling{200, UpdateWorld::release_json("2.2.0", w.server.url("/pkg"), w.signer.sign(w.package))};
    trickling.trickle = 50ms;
    w.server.route(UpdateWorld::kEndpointPath, trickling);
    UpdateSettings quick = w.settings;
    quick.limits.check_time = 2s;
    auto start = std::chrono::steady_clock::now();
    auto check = check_for_update(quick);
    ASSERT_FALSE(check.ok());
    EXPECT_EQ(check.error(), "Failed to check for updates: the server took longer than the 2 s allowed");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);

    w.offer();
    const OfferedUpdate u = must_offer(w.settings);
    // The time allowed: the size at the slowest rate allowed (the largest package's size
    // when none is declared), in whole seconds, and never below the floor.
    struct Case {
        const char* what;
        bool declare_length;
        std::chrono::milliseconds floor;
        uint64_t min_rate;
        const char* allowed;
    } cases[] = {
        {"the declared 307219 bytes at 200000 a second", true, 1s, 200'000, "2 s"},
        {"the floor above the size's time", true, 3s, 1'000'000, "3 s"},
        {"no size declared: 1 MiB at 500000 a second", false, 1s, 500'000, "3 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestRoute pkg{200, w.package};
        pkg.trickle = 50ms;
        pkg.declare_length = c.declare_length;
        w.server.route("/pkg", pkg);
        UpdateSettings s = w.settings;
        s.limits.download_time_floor = c.floor;
        s.limits.download_min_bytes_per_second = c.min_rate;
        Reports reports = expect_refused(
            w, s, u, std::string("Failed to download update: the server took longer than the ") + c.allowed + " allowed");
        EXPECT_EQ(reports.started_count, 1);
        EXPECT_GT(reports.received, 0u);
    }
}

}  // namespace
}  // namespace kl::shell
