// The updater plugin as the page reaches it: the answers of check and
// download_and_install, and the download reports that come before the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/executable_path.h"
#include "shell/update_fixtures.h"
#include "shell/update_signature.h"
#include "shell/updater_plugin.h"

namespace kl::shell {
namespace {

using namespace update_fixtures;
using namespace std::chrono_literals;

// Everything the page would receive, in the order it was sent: events and answers.
class PageLog : public EventSink {
public:
    // Records each event as one line and tells the sender it was delivered every time.
    bool emit(std::string_view event, std::string payload) override {
        add("event " + std::string(event) + " " + payload);
        return true;
    }
    // Lines can be added while the test thread reads or waits, so each addition takes the lock and
    // wakes any wait_line.
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        cv_.notify_all();
    }
    // Searches the whole log, so a line added before the call also counts; true once some line
    // starts with prefix, false after 60 s without one.
    bool wait_line(std::string_view prefix) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 60s, [&] {
            for (const auto& l : lines_)
                if (l.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }
    // A copy, so the caller can read it without holding the lock.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// Builds the plugin over a fresh update world, with the page log as the app's event sink.
struct Harness {
    UpdateWorld world;
    PageLog page;
    AppHandle app;
    Plugin plugin;

    Harness() {
        app.events = &page;
        plugin = updater_plugin(world.settings);
    }

    // Sends the operation; the future holds its answer line ("answer ..." or "error ..."),
    // which also goes to the page log. Nothing when the plugin did not take it.
    std::optional<std::shared_future<std::string>> send(const std::string& op) {
        // The promise is shared with the callback, which can run after send returns, so it lives
        // as long as either of them holds it.
        auto done = std::make_shared<std::promise<std::string>>();
        std::shared_future<std::string> answer = done->get_future().share();
        // Each operation is sent with an empty JSON object as its arguments; the callback turns
        // the result into one line, logs it after any events and fulfils the future.
        PluginCall call{op, nlohmann::json::object(), nullptr, &app, [this, done](Result<Answer> r) {
                            std::string line = r ? "answer " + r->body : "error " + r.error();
                            page.add(line);
                            done->set_value(line);
                        }};
        // A false from handle means the plugin did not take the operation, and no answer will
        // come.
        if (!plugin.handle(call)) return std::nullopt;
        return answer;
    }
    // Gives "no answer" after 60 s instead of blocking the test forever.
    static std::string wait(const std::shared_future<std::string>& answer) {
        if (answer.wait_for(60s) != std::future_status::ready) return "no answer";
        return answer.get();
    }
    std::string call(const std::string& op) {
        auto answer = send(op);
        if (!answer) return "not taken";
        return wait(*answer);
    }
};

// Start of every download report line in the log.
const std::string kProgress = std::string("event ") + kUpdateDownloadEvent + " ";

TEST(UpdaterPlugin, CheckAnswersTheOfferedUpdateOrNull) {
    Harness h;
    h.world.offer();
    EXPECT_EQ(h.call("check"),
              R"(answer {"currentVersion":"2.1.20","version":"2.2.0","body":"- FIXED: faster scans\n- ENHANCED: )"
              R"(quieter fans","date":"2026-01-02T03:04:05Z"})");
    nlohmann::json bare = {{"version", "2.3.0"}, {"url", h.world.server.url("/pkg")}, {"signature", "x"}};
    h.world.server.route(UpdateWorld::kEndpointPath, TestRoute{200, bare.dump()});
    // A release without notes or date answers null for both.
    EXPECT_EQ(h.call("check"), R"(answer {"currentVersion":"2.1.20","version":"2.3.0","body":null,"date":null})");
    h.world.server.route(UpdateWorld::kEndpointPath, TestRoute{204});
    // A 204 means nothing is offered: the answer is null, not an error.
    EXPECT_EQ(h.call("check"), "answer null");
    h.world.server.route(UpdateWorld::kEndpointPath, TestRoute{503});
    EXPECT_EQ(h.call("check"), "error Failed to check for updates: the server answered HTTP 503");
}

TEST(UpdaterPlugin, DownloadAndInstallReportsEveryStageBeforeItsAnswer) {
    Harness h;
    // Before any check there is no offer to install.
    EXPECT_EQ(h.call("download_and_install"),
              "error Failed to install update: no update is on offer; check for updates first");
    h.world.offer();
    ASSERT_EQ(h.call("check").substr(0, 7), "answer ");
    // Drops the check's answer line, so the log holds only this install.
    h.page.clear();

    EXPECT_EQ(h.call("download_and_install"), "answer null");
    EXPECT_EQ(read_file(h.world.exe), h.world.package);
    auto lines = h.page.lines();
    // At least Started, one Progress, Finished and the answer.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), kProgress + R"({"event":"Started","data":{"contentLength":)" +
                                 std::to_string(h.world.package.size()) + "}}");
    EXPECT_EQ(lines[lines.size() - 2], kProgress + R"({"event":"Finished"})");
    EXPECT_EQ(lines.back(), "answer null");
    uint64_t received = 0;
    // Every line between the first and the last two must be Progress, and their chunk lengths must
    // add up to the package size.
    for (size_t i = 1; i + 2 < lines.size(); ++i) {
        ASSERT_EQ(lines[i].rfind(kProgress, 0), 0u) << lines[i];
        auto p = nlohmann::json::parse(lines[i].substr(kProgress.size()));
        ASSERT_EQ(p["event"], "Progress") << lines[i];
        received += p["data"]["chunkLength"].get<uint64_t>();
    }
    EXPECT_EQ(received, h.world.package.size());

    // The offer is used up by the install; a failed install reports its own text last.
    EXPECT_EQ(h.call("download_and_install"),
              "error Failed to install update: no update is on offer; check for updates first");
    h.world.reset_executable();
    std::string tampered = h.world.package;
    // Flips a bit in the first byte while keeping the signature of the intact package.
    tampered[0] ^= 0x40;
    h.world.offer("2.2.0", TestRoute{200, tampered}, h.world.signer.sign(h.world.package));
    // A fresh check, since the install used up the earlier offer.
    h.call("check");
    h.page.clear();
    EXPECT_EQ(h.call("download_and_install"),
              "error Failed to verify update: the signature does not match the downloaded package");
    lines = h.page.lines();
    ASSERT_GE(lines.size(), 3u);
    // The download still completes and reports Finished, and only then does verification fail,
    // with its error as the last line.
    EXPECT_EQ(lines[lines.size() - 2], kProgress + R"({"event":"Finished"})");
    EXPECT_EQ(read_file(h.world.exe), h.world.old_exe);
}

TEST(UpdaterPlugin, OneInstallAtATimeAndNoSeparateDownloadOrInstall) {
    Harness h;
    TestRoute stalled{200, h.world.package};
    // Stalls after 1000 bytes, keeping the first install busy.
    stalled.stall_after = 1000;
    h.world.offer("2.2.0", stalled, h.world.signer.sign(h.world.package));
    h.call("check");
    auto first = h.send("download_and_install");
    ASSERT_TRUE(first);
    // Waiting for Started makes sure the first install is under way before the second call.
    ASSERT_TRUE(h.page.wait_line(kProgress + R"({"event":"Started")"));
    EXPECT_EQ(h.call("download_and_install"), "error Failed to install update: an update is already being installed");
    EXPECT_EQ(Harness::wait(*first), "error Failed to download update: the server sent nothing for 1 s");
    EXPECT_EQ(read_file(h.world.exe), h.world.old_exe);

    EXPECT_EQ(h.call("download"), "error Updater: `download` is not offered on its own: use download_and_install");
    EXPECT_EQ(h.call("install"), "error Updater: `install` is not offered on its own: use download_and_install");
    // An unknown operation is not taken at all, rather than answered with an error.
    EXPECT_FALSE(h.send("uninstall"));
}

TEST(UpdaterPlugin, TheShippedSettingsNameThisBuildAndAUsableKey) {
    UpdateSettings s = shipped_update_settings();
    EXPECT_EQ(update_endpoint_url(s), "https://releases.kestralune.app/update/linux-x86_64/2.1.20");
    EXPECT_TRUE(s.https.ca_bundle.empty()) << "the shipped build trusts the system's CA store";
    // Compared with the running executable and /proc/self/exe, so the shipped settings name this
    // very binary.
    ASSERT_TRUE(running_executable().ok());
    EXPECT_EQ(s.executable, *running_executable());
    EXPECT_TRUE(fs::equivalent(s.executable, "/proc/self/exe"));
    auto key = parse_public_key(s.pubkey);
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(key_id_text(key->id), "E98B5519F7CBD8A2") << "the id the key file's comment names";
}

}  // namespace
}  // namespace kl::shell
