// The update service against a loopback HTTPS server with a CA, certificates and a
// signing key made for the test: what it offers, what it installs, and every way a
// package is refused without a file changing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "shell/update_fixtures.h"
#include "shell/update_service.h"

namespace kl::shell {
namespace {

using namespace update_fixtures;
using namespace std::chrono_literals;

// Records the reports and whether they came in their order.
struct Reports : DownloadObserver {
    // Counts of each kind of report: a download that completes is expected to give exactly one
    // started and one finished, and a download that is refused before it starts gives neither.
    int started_count = 0, finished_count = 0;
    // The length passed to started: the declared Content-Length, or nullopt when the body ends
    // with the connection instead.
    std::optional<uint64_t> length;
    // Sum of every progress chunk, compared with the package size so that a lost or doubly counted
    // byte shows.
    uint64_t received = 0;
    // Turns false at the first report out of place and is never set back, so one slip anywhere in
    // a download still shows at the end.
    bool in_order = true;

    // A start is in order only as the first report, with no earlier start and no bytes yet. A
    // second start leaves started_count at 2, which also puts every later progress or finished out
    // of order.
    void started(std::optional<uint64_t> l) override {
        in_order = in_order && started_count == 0 && received == 0;
        ++started_count;
        length = l;
    }
    // Progress is in order only between the one start and the finish; bytes before started or
    // after finished clear in_order.
    void progress(uint64_t n) override {
        in_order = in_order && started_count == 1 && finished_count == 0;
        received += n;
    }
    // Finished must follow exactly one start and come only once: a second finished sees
    // finished_count 1 and clears in_order.
    void finished() override {
        in_order = in_order && started_count == 1 && finished_count == 0;
        ++finished_count;
    }
};

// Unwraps two layers: the outer result says whether the check worked, the inner optional whether
// anything newer was offered. Either miss records a non-fatal failure and returns a default offer,
// so the test goes on to its own checks instead of reading an empty result.
OfferedUpdate must_offer(const UpdateSettings& settings) {
    auto r = check_for_update(settings);
    if (!r) {
        ADD_FAILURE() << r.error();
        return {};
    }
    if (!r->has_value()) {
        ADD_FAILURE() << "no update offered";
        return {};
    }
    return **r;
}

// Two cases cover both signature forms and both ways a body can end, each one installing over the
// old executable.
TEST(UpdateService, ANewerSignedReleaseInstallsOverTheExecutableByRename) {
    UpdateWorld w;
    struct Case {
        bool prehashed;       // "ED" or "Ed" signature
        bool declare_length;  // Content-Length, or a body that ends with the connection
    } cases[] = {{true, true}, {false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prehashed ? "prehashed, declared length" : "pure, no declared length");
        // Puts the old executable back, so the second case installs over the old bytes again
        // rather than over the first case's package.
        w.reset_executable();
        TestSigner::Options sign;
        sign.prehashed = c.prehashed;
        TestRoute pkg{200, w.package};
        pkg.declare_length = c.declare_length;
        // Signs the very bytes served, so body and signature agree; 2.2.0 is newer than the
        // running 2.1.20.
        w.offer("2.2.0", pkg, w.signer.sign(w.package, sign));

        OfferedUpdate u = must_offer(w.settings);
        // The check is the last request so far, and it went to the endpoint path; nothing has been
        // downloaded yet.
        EXPECT_EQ(w.server.requests().back(), UpdateWorld::kEndpointPath);
        EXPECT_EQ(u.current_version, "2.1.20");
        EXPECT_EQ(u.version, "2.2.0");
        EXPECT_EQ(u.notes, "- FIXED: faster scans\n- ENHANCED: quieter fans");
        EXPECT_EQ(u.pub_date, "2026-01-02T03:04:05Z");
        EXPECT_EQ(u.url, w.server.url("/pkg"));

        // A process still running the old file keeps reading the old file.
        int old_fd = ::open(w.exe.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(old_fd, 0);
        Reports reports;
        Status s = download_and_install(w.settings, u, reports);
        ASSERT_TRUE(s.ok()) << s.error();

        EXPECT_EQ(read_file(w.exe), w.package);
        // The installed file carries the executable's mode, kMode.
        EXPECT_EQ(w.exe_mode(), static_cast<fs::perms>(UpdateWorld::kMode));
        // No temporary download is left beside the executable.
        EXPECT_EQ(w.app_folder(), std::vector<std::string>{"kestralune"});
        // Reads through the descriptor opened before the install. Had the package been written
        // into the old file, this would read package bytes; a rename leaves the old file, and its
        // bytes, reachable through that descriptor.
        std::string old_bytes(w.old_exe.size(), '\0');
        EXPECT_EQ(::pread(old_fd, old_bytes.data(), old_bytes.size(), 0), static_cast<ssize_t>(old_bytes.size()));
        EXPECT_EQ(old_bytes, w.old_exe) << "the old file was written over instead of replaced";
        ::close(old_fd);

        EXPECT_TRUE(reports.in_order);
        EXPECT_EQ(reports.started_count, 1);
        EXPECT_EQ(reports.finished_count, 1);
        EXPECT_EQ(reports.received, w.package.size());
        // With a Content-Length the start reports it; without one the length is unknown and
        // reported as nullopt.
        if (c.declare_length) EXPECT_EQ(reports.length, w.package.size());
        else EXPECT_EQ(reports.length, std::nullopt);
    }
}

TEST(UpdateService, APackageBehindAnHttpsRedirectInstalls) {
    UpdateWorld w;
    w.offer();
    // The release points at /moved, which answers 302 to /pkg, so the download has to follow a
    // redirect over HTTPS; the signature covers the bytes at the final address.
    w.server.route(UpdateWorld::kEndpointPath,
                   TestRoute{200, UpdateWorld::release_json("2.2.0", w.server.url("/moved"), w.signer.sign(w.package))});
    TestRoute moved{302, ""};
    moved.location = w.server.url("/pkg");
    w.server.route("/moved", moved);
    Reports reports;
    Status s = download_and_install(w.settings, must_offer(w.settings), reports);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(read_file(w.exe), w.package);
    // Only the final body is counted, not the empty 302 body.
    EXPECT_EQ(reports.received, w.package.size());
}

TEST(UpdateService, NothingIsOfferedUnlessTheReleaseIsNewer) {
    UpdateWorld w;
    struct Case {
        const char* version;  // nullptr: the endpoint answers 204
        bool offered;
    } cases[] = {
        {nullptr, false},         {"2.1.20", false},         {"v2.1.20", false},       {"2.1.20+build.7", false},
        {"2.1.19", false},        {"2.0.99", false},         {"1.9.30", false},        {"2.1.20-rc.1", false},
        {"2.1.21-beta.1", true},  {"2.1.21", true},          {"2.2.0", true},          {"10.0.0", true},
    };
    // Measured against the running 2.1.20: the same version, a leading v, build metadata and a
    // prerelease of 2.1.20 are not newer, while 2.1.21-beta.1 is, since a prerelease ranks below
    // its own release but above 2.1.20.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version ? c.version : "204");
        if (c.version) w.offer(c.version);
        else w.server.route(UpdateWorld::kEndpointPath, TestRoute{204, ""});
        auto r = check_for_update(w.settings);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->has_value(), c.offered);
    }
    // Checking alone never touches the executable, whatever the endpoint answers.
    EXPECT_EQ(read_file(w.exe), w.old_exe);
}

TEST(UpdateService, AFailedCheckSaysWhatWasWrong) {
    UpdateWorld w;
    // One server whose certificate comes from a CA the settings do not trust, and one whose
    // certificate names another host; each is reached only through a case's own endpoint.
    TestHttpsServer rogue(w.pki.rogue_server), other_host(w.pki.other_host);
    const std::string sig = w.signer.sign(w.package);
    const std::string pkg = w.server.url("/pkg");
    // Wraps a JSON release in a 200 answer.
    auto release = [&](nlohmann::json j) { return TestRoute{200, j.dump()}; };
    TestRoute stalled{200, UpdateWorld::release_json("2.2.0", pkg, sig)};
    // Sends 10 bytes and then nothing, so the silence limit ends the check.
    stalled.stall_after = 10;

    struct Case {
        const char* what;
        TestRoute answer;
        std::string endpoint;  // empty: the test server's endpoint
        std::string error;
    } cases[] = {
        {"server error", TestRoute{500, "oops"}, "", "the server answered HTTP 500"},
        {"not JSON", TestRoute{200, "<html>"}, "", "the release is not a JSON object"},
        {"no version", release({{"notes", "x"}}), "", "the release has no `version`"},
        {"unreadable version", release({{"version", "2.2"}}), "", "the release's version `2.2` is not a version"},
        {"notes not text", release({{"version", "2.2.0"}, {"notes", 5}}), "", "the release's `notes` is not text"},
        {"no package for the target",
         release({{"version", "2.2.0"}, {"platforms", {{"windows-x86_64", {{"url", pkg}, {"signature", sig}}}}}}), "",
         "the release has no package for linux-x86_64"},
        {"package over plain HTTP",
         release({{"version", "2.2.0"},
                  {"platforms", {{"linux-x86_64", {{"url", "http://127.0.0.1/pkg"}, {"signature", sig}}}}}}),
         "", "the release's package for linux-x86_64 is not at an HTTPS address"},
        {"no signature", release({{"version", "2.2.0"}, {"url", pkg}}), "", "the release has no `signature`"},
        {"server stalls", stalled, "", "the server sent nothing for 1000 ms"},
        {"certificate of another CA", TestRoute{}, rogue.url(UpdateWorld::kEndpointPath),
         "SSL certificate problem: unable to get local issuer certificate"},
        {"certificate for another host", TestRoute{}, other_host.url(UpdateWorld::kEndpointPath),
         "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
        {"plain HTTP endpoint", TestRoute{}, "http://127.0.0.1:9/update",
         "Protocol \"http\" not supported or disabled in libcurl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The route is set even for cases that use another endpoint, where it goes unasked.
        w.server.route(UpdateWorld::kEndpointPath, c.answer);
        UpdateSettings s = w.settings;
        // A copy of the settings, so an endpoint override lasts for one case only.
        if (!c.endpoint.empty()) s.endpoint = c.endpoint;
        auto r = check_for_update(s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Failed to check for updates: " + c.error);
    }
    // A top-level package (an endpoint that answers for one target) is offered.
    w.server.route(UpdateWorld::kEndpointPath, release({{"version", "2.2.0"}, {"url", pkg}, {"signature", sig}}));
    auto r = check_for_update(w.settings);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->has_value());
    // url and signature at the top level count as the package for this target, and a release
    // without notes is offered with no notes.
    EXPECT_EQ((*r)->url, pkg);
    EXPECT_EQ((*r)->notes, std::nullopt);
}

TEST(UpdateService, ARefusedPackageChangesNoFile) {
    UpdateWorld w;
    TestHttpsServer rogue(w.pki.rogue_server);
    rogue.route("/pkg", TestRoute{200, w.package});
    // A freshly made key, not the configured one.
    TestSigner other;
    TestSigner same_id;  // another key under our key's id
    same_id.id = w.signer.id;
    std::string tampered = w.package;
    // Flips one bit in the middle and keeps the length, so only the signature check can notice.
    tampered[tampered.size() / 2] ^= 0x01;
    TestSigner::Options pure;
    pure.prehashed = false;
    TestSigner::Options altered_comment;
    // A signature whose shown trusted comment is not the one that was signed, as the case's error
    // text expects.
    altered_comment.shown_comment = "timestamp:1767225600\tfile:kestralune-9.9.9";

    struct Case {
        const char* what;
        std::function<void(OfferedUpdate&, TestRoute&)> change;
        std::string error;
    } cases[] = {
        {"a tampered byte", [&](OfferedUpdate&, TestRoute& r) { r.body = tampered; },
         "Failed to verify update: the signature does not match the downloaded package"},
        {"a tampered byte, pure signature",
         [&](OfferedUpdate& u, TestRoute& r) {
             // The tampered body goes with a pure signature of the intact package, so the
             // non-prehashed check must catch it too.
             r.body = tampered;
             u.signature = w.signer.sign(w.package, pure);
         },
         "Failed to verify update: the signature does not match the downloaded package"},
        {"an altered trusted comment",
         [&](OfferedUpdate& u, TestRoute&) { u.signature = w.signer.sign(w.package, altered_comment); },
         "Failed to verify update: the signature's trusted comment does not match its signature"},
        {"a wrong key", [&](OfferedUpdate& u, TestRoute&) { u.signature = other.sign(w.package); },
         "Failed to verify update: the package was signed with key " + other.key_id_hex() +
             ", not with the configured key " + w.signer.key_id_hex()},
        {"a wrong key with our key id", [&](OfferedUpdate& u, TestRoute&) { u.signature = same_id.sign(w.package); },
         "Failed to verify update: the signature does not match the downloaded package"},
        {"a signature that is no signature file",
         [&](OfferedUpdate& u, TestRoute&) { u.signature = to_base64("just some text\n"); },
         "Failed to verify update: the signature is not valid: expected an untrusted comment, a signature, a "
         "trusted comment and its signature"},
        {"an older version", [&](OfferedUpdate& u, TestRoute&) { u.version = "2.0.0"; },
         "Failed to install update: version 2.0.0 is not newer than the running version 2.1.20"},
        {"an unreadable version", [&](OfferedUpdate& u, TestRoute&) { u.version = "latest"; },
         "Failed to install update: the release's version `latest` is not a version"},
        {"a certificate the CA did not sign", [&](OfferedUpdate& u, TestRoute&) { u.url = rogue.url("/pkg"); },
         "Failed to download update: SSL certificate problem: unable to get local issuer certificate"},
        {"a server that stalls", [&](OfferedUpdate&, TestRoute& r) { r.stall_after = 64 * 1024; },
         "Failed to download update: the server sent nothing for 1000 ms"},
        {"a truncated download", [&](OfferedUpdate&, TestRoute& r) { r.close_after = r.body.size() - 1000; },
         "Failed to download update: transfer closed with 1000 bytes remaining to read"},
        {"a truncated download without a declared length",
         [&](OfferedUpdate&, TestRoute& r) {
             // Without a declared length the short body looks complete to the transfer, so only
             // verification catches the 1000 missing bytes.
             r.declare_length = false;
             r.close_after = r.body.size() - 1000;
         },
         "Failed to verify update: the signature does not match the downloaded package"},
        {"a missing package", [&](OfferedUpdate& u, TestRoute&) { u.url = w.server.url("/gone"); },
         "Failed to download update: the server answered HTTP 404"},
        {"a redirect to plain HTTP",
         [&](OfferedUpdate&, TestRoute& r) {
             // The package address itself redirects to plain HTTP, which the transfer refuses to
             // follow.
             r = TestRoute{302, ""};
             r.location = "http://127.0.0.1:9/pkg";
         },
         "Failed to download update: Protocol \"http\" not supported or disabled in libcurl"},
    };
    // A single check serves every case; each case copies the offer and builds a fresh /pkg route,
    // so no change carries over to the next.
    w.offer();
    const OfferedUpdate offered = must_offer(w.settings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OfferedUpdate u = offered;
        TestRoute pkg{200, w.package};
        // The case alters its copy of the offer or the route before the route is served.
        c.change(u, pkg);
        w.server.route("/pkg", pkg);
        Reports reports;
        auto start = std::chrono::steady_clock::now();
        Status s = download_and_install(w.settings, u, reports);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), c.error);
        // Every refusal, the stall included, must come within 30 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        // Whatever failed, the reports stay in order and the executable, its mode and its folder
        // holding only it are unchanged.
        EXPECT_TRUE(reports.in_order);
        EXPECT_EQ(read_file(w.exe), w.old_exe);
        EXPECT_EQ(w.exe_mode(), static_cast<fs::perms>(UpdateWorld::kMode));
        EXPECT_EQ(w.app_folder(), std::vector<std::string>{"kestralune"});
    }
}

TEST(UpdateService, AnInstallThatCannotFinishLeavesNoDownloadBehind) {
    UpdateWorld w;
    w.offer();
    const OfferedUpdate offered = must_offer(w.settings);

    // The executable's folder is a file: nothing can be written beside it.
    UpdateSettings s = w.settings;
    // A path under the executable file, so its parent is a regular file; reading it fails with Not
    // a directory before anything is downloaded.
    s.executable = w.exe / "kestralune";
    Reports none;
    Status r = download_and_install(s, offered, none);
    EXPECT_EQ(r.error(), "Failed to install update: cannot read " + s.executable.string() + ": Not a directory");
    EXPECT_EQ(none.started_count, 0) << "nothing is downloaded for an install that cannot happen";

    // The executable turns into a folder while the package downloads: the rename is refused.
    TestRoute pkg{200, w.package};
    // Runs once the package's headers are sent, while the download is under way: it swaps the
    // executable for a folder, so the install meets a folder where it expects a regular file.
    pkg.after_headers = [&] {
        fs::remove(w.exe);
        fs::create_directories(w.exe / "inside");
    };
    w.server.route("/pkg", pkg);
    Reports reports;
    r = download_and_install(w.settings, offered, reports);
    EXPECT_EQ(r.error(), "Failed to install update: " + w.exe.string() + " is not a regular file");
    // The download itself completed and reported finished before the install refused.
    EXPECT_EQ(reports.finished_count, 1);
    // The downloaded file does not stay behind after that refusal either.
    EXPECT_EQ(w.app_folder(), std::vector<std::string>{"kestralune"});
    // The folder in the executable's place is left as it was.
    EXPECT_TRUE(fs::is_directory(w.exe / "inside"));
}

}  // namespace
}  // namespace kl::shell
