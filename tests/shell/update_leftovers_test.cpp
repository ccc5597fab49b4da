// Downloads that outlive their process: one that ends while it downloads takes its file
// with it; one that is killed leaves it, named after its process, and the next start or
// the next download removes it, while a download of a running process stays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/update_fixtures.h"
#include "shell/update_service.h"
#include "shell/updater_plugin.h"

extern char** environ;

namespace kl::shell {
namespace {

using namespace update_fixtures;

// A kl-update-child downloading from the world's server.
class Child {
public:
    Child(const UpdateWorld& w, const char* mode) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> args{KL_UPDATE_CHILD, mode, w.exe.string(), w.settings.endpoint,
                                      w.settings.https.ca_bundle, w.settings.pubkey};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, KL_UPDATE_CHILD, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
        if (rc != 0) throw std::runtime_error("cannot start kl-update-child");
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }

    pid_t pid() const { return pid_; }

    // Its next line of output; empty once it has ended without one.
    std::string line() {
        std::string text;
        char c;
        while (::read(out_, &c, 1) == 1 && c != '\n') text += c;
        return text;
    }

    // Waits for it to end; its wait status.
    int reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    int kill_and_reap() {
        ::kill(pid_, SIGKILL);
        return reap();
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// The package download never finishes: the children are still downloading when they end.
void offer_a_download_that_hangs(UpdateWorld& w) {
    TestRoute hangs{200, w.package};
    hangs.stall_after = 64 * 1024;
    w.offer("2.2.0", hangs, w.signer.sign(w.package));
}

std::string download_of(const Child& c) { return ".kestralune-tmp-" + std::to_string(c.pid()) + "-0"; }

TEST(UpdateLeftovers, AProcessThatEndsDuringADownloadTakesItsDownloadAlong) {
    UpdateWorld w;
    offer_a_download_that_hangs(w);
    Child child(w, "end");
    ASSERT_EQ(child.line(), "started");
    int status = child.reap();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(w.app_folder(), std::vector<std::string>{"kestralune"});
    EXPECT_EQ(read_file(w.exe), w.old_exe);
}

TEST(UpdateLeftovers, DownloadsOfKilledProcessesGoAtTheNextStartAndBeforeTheNextDownload) {
    UpdateWorld w;
    offer_a_download_that_hangs(w);
    // Four downloads at once; three of them killed.
    Child running(w, "wait");
    ASSERT_EQ(running.line(), "started");
    std::vector<std::unique_ptr<Child>> killed;
    std::vector<std::string> expected{download_of(running), "kestralune"};
    for (int i = 0; i < 3; ++i) {
        killed.push_back(std::make_unique<Child>(w, "wait"));
        ASSERT_EQ(killed.back()->line(), "started");
        expected.push_back(download_of(*killed.back()));
    }
    for (auto& child : killed) {
        int status = child->kill_and_reap();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    // One named after this process, which is not writing it: an earlier process had its number.
    const std::string earlier = ".kestralune-tmp-" + std::to_string(::getpid()) + "-99";
    write_file(w.exe.parent_path() / earlier, "left by an earlier process");
    expected.push_back(earlier);
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(w.app_folder(), expected) << "each killed download stays, named after its process";

    // The next start: the killed ones and the earlier one go, the running one's stays.
    Plugin started = updater_plugin(w.settings);
    EXPECT_EQ(w.app_folder(), (std::vector<std::string>{download_of(running), "kestralune"}));

    // Before the next download: the one whose process has since been killed goes too.
    const std::string left = download_of(running);
    running.kill_and_reap();
    w.offer();
    Reports reports;
    Status s = download_and_install(w.settings, must_offer(w.settings), reports);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(read_file(w.exe), w.package);
    EXPECT_EQ(w.app_folder(), std::vector<std::string>{"kestralune"}) << left << " was left";
}

}  // namespace
}  // namespace kl::shell
