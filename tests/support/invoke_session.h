// A kl-invoke process driven line by line: each call sends one command and waits for its
// answer, so a test can await an event or poll (is_audio_finished_native) instead of
// sleeping a fixed time.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kltest {

class InvokeSession {
public:
    // kl-invoke with isolated_env(home) and the extra variables.
    explicit InvokeSession(const std::filesystem::path& home, const std::map<std::string, std::string>& extra_env = {});
    ~InvokeSession();  // ends the input and waits for the process
    InvokeSession(const InvokeSession&) = delete;
    InvokeSession& operator=(const InvokeSession&) = delete;

    // Sends the command and answers its answer line ({"cmd", "ok"|"err"|"bytes"}); a null
    // value when no answer came within the time limit.
    nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                        double timeout_seconds = 60);
    // Sends a command without waiting for its answer.
    void send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
    // Sends an await line and answers its answer ({"await", "ok": PAYLOAD} once the event
    // has come, {"await", "err"} when it did not within the time limit).
    nlohmann::json await_event(const std::string& event, const nlohmann::json& where = nlohmann::json::object(),
                               double timeout_seconds = 60);
    // Sends a signal to the process and waits for it to end and for the last of its output:
    // its exit status (128 + the signal when a signal ended it), or -1 when it still runs
    // after the time limit.
    int signal_and_wait(int signal, double timeout_seconds);
    // Polls is_audio_finished_native every 20 ms until it answers true; false on time-out.
    bool wait_until_finished(double timeout_seconds = 60);
    // The lines of standard output that are not answers (events, printed messages) so far.
    std::vector<std::string> other_lines();
    // Sleeps (wall clock).
    static void sleep_ms(int ms);

private:
    void reader_loop();
    bool write_line(const nlohmann::json& request);  // false when the process takes no more input
    // The first answer line whose `key` is `value`, taken from the answers; null after the deadline.
    nlohmann::json take_answer(const char* key, const std::string& value, double timeout_seconds);

    int pid_ = -1;
    bool reaped_ = false;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<nlohmann::json> answers_;
    std::vector<std::string> other_;
    bool closed_ = false;
};

}  // namespace kltest
