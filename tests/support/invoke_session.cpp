/*
 * Runs kl-invoke as a child process joined by two pipes and talks to it one JSON line at a time. A
 * reader thread splits the child's output into lines and, under mutex_, puts answer lines in
 * answers_ and all others in other_. call and await_event wait on cv_ in take_answer for a
 * matching answer, and closed_ marks the end of output so that waiters stop early. The destructor,
 * or signal_and_wait, ends the process and joins the reader.
 */
#include "support/invoke_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace kltest {

InvokeSession::InvokeSession(const std::filesystem::path& home, const std::map<std::string, std::string>& extra_env) {
    auto env = isolated_env(home);
    // Extra variables override the isolated ones, and inherited variables of the same name are
    // then dropped from the copied environment.
    for (const auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env)
        if (!v.empty()) envs.push_back(k + "=" + v);
    std::vector<char*> cenv;
    // cenv points into envs, and both exist before fork, so the child can hand them straight to
    // execve.
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps these pipe ends out of kl-invoke, while dup2 gives the child copies without
    // that flag.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    // With SIGPIPE ignored, a write after kl-invoke has exited makes write fail, so write_line
    // returns false and the test is not killed.
    signal(SIGPIPE, SIG_IGN);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        char* argv[] = {const_cast<char*>(KL_INVOKE_PATH), nullptr};
        execve(argv[0], argv, cenv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    reader_ = std::thread([this] { reader_loop(); });
}

InvokeSession::~InvokeSession() {
    if (in_fd_ >= 0) close(in_fd_);
    // Unless signal_and_wait already reaped the process, the loop below waits up to 1000 × 10 ms,
    // about 10 s, before it kills the process.
    int status = 0;
    // Every command has answered by now; the process ends once its input has.
    for (int i = 0; !reaped_ && i < 1000 && waitpid(pid_, &status, WNOHANG) == 0; ++i) sleep_ms(10);
    if (!reaped_ && waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    // The reader leaves its loop only at end of output, so it is joined after the process has
    // ended, and out_fd_ is closed only after that.
    if (reader_.joinable()) reader_.join();
    close(out_fd_);
}

void InvokeSession::reader_loop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(out_fd_, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // A line is handled only once its newline has arrived; a partial line stays in buffer
        // until the next read.
        while ((nl = buffer.find('\n')) != std::string::npos) {
            const std::string text = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            auto line = nlohmann::json::parse(text, nullptr, false);
            std::lock_guard lock(mutex_);
            // Lines that are not JSON objects with a cmd or await key, such as events or printed
            // messages, go to other_.
            if (line.is_discarded() || !line.is_object() || !(line.contains("cmd") || line.contains("await"))) {
                other_.push_back(text);
                continue;
            }
            answers_.push_back(std::move(line));
            cv_.notify_all();
        }
    }
    // closed_ lets take_answer return at once instead of waiting out its deadline.
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
}

bool InvokeSession::write_line(const nlohmann::json& request) {
    const std::string line = request.dump() + "\n";
    return ::write(in_fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

nlohmann::json InvokeSession::take_answer(const char* key, const std::string& value, double timeout_seconds) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    for (;;) {
        // Scans in arrival order and removes the answer it takes, so two calls of the same command
        // receive the two answers in turn.
        for (auto it = answers_.begin(); it != answers_.end(); ++it) {
            if (it->contains(key) && (*it)[key] == value) {
                nlohmann::json answer = std::move(*it);
                answers_.erase(it);
                return answer;
            }
        }
        // The deadline is fixed before the loop, so a spurious wakeup causes a rescan without
        // extending the total wait.
        if (closed_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) return nullptr;
    }
}

nlohmann::json InvokeSession::call(const std::string& cmd, const nlohmann::json& args, double timeout_seconds) {
    if (!write_line({{"cmd", cmd}, {"args", args}})) return nullptr;
    return take_answer("cmd", cmd, timeout_seconds);
}

// The answer still lands in answers_, where a later call of the same command would find it before
// its own.
void InvokeSession::send(const std::string& cmd, const nlohmann::json& args) {
    (void)write_line({{"cmd", cmd}, {"args", args}});
}

nlohmann::json InvokeSession::await_event(const std::string& event, const nlohmann::json& where, double timeout_seconds) {
    if (!write_line({{"await", event}, {"where", where}, {"timeoutMs", timeout_seconds * 1000}})) return nullptr;
    // kl-invoke answers at its own deadline; this one only guards against a process that hangs.
    return take_answer("await", event, timeout_seconds + 30);
}

int InvokeSession::signal_and_wait(int signal, double timeout_seconds) {
    kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        // On time-out the process is left running and unreaped, and the destructor later kills it.
        if (std::chrono::steady_clock::now() > deadline) return -1;
        sleep_ms(5);
    }
    reaped_ = true;
    // The process has ended, so its output ends too: once the reader has read it all,
    // other_lines() holds every line it wrote.
    reader_.join();
    // A process ended by SIGKILL (9) gives 137; a normal exit gives its exit code.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

bool InvokeSession::wait_until_finished(double timeout_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        auto a = call("is_audio_finished_native");
        // A null answer means no answer came in time or the output ended, so polling stops.
        if (a.is_null()) return false;
        if (a.value("ok", false)) return true;
        sleep_ms(20);
    }
    return false;
}

std::vector<std::string> InvokeSession::other_lines() {
    std::lock_guard lock(mutex_);
    return other_;
}

void InvokeSession::sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace kltest
