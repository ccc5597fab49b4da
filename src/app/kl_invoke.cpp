// kl-invoke: the headless command runner. Runs the real set-up hook, then reads one
// JSON object per line on standard input:
//   {"cmd": NAME, "args": {...}}   a command, answered as {"cmd": NAME, "ok": VALUE} or {"cmd": NAME, "err": TEXT}
//   {"sleep": MS}                  waits before reading on
// A request's optional "id" (any JSON value) is copied into its answer line, after "cmd",
// so that answers of overlapping tasks can be told apart. A line nested deeper than the
// JSON nesting limit is refused before it is parsed.
// Events are written as {"event": NAME, "payload": VALUE}. Synchronous commands answer
// in order on the main thread; task commands run concurrently, as under the window.
// Exits 0 once standard input has ended and every started command has answered, or when
// SIGTERM, SIGINT or SIGHUP ends it as exit_application_gracefully does.
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "api/command_table.h"
#include "api/scan_commands.h"
#include "api/setup.h"
#include "base/fatal.h"
#include "base/json_nesting.h"
#include "base/json_writer.h"
#include "base/process_end.h"
#include "base/utf8.h"

namespace {

std::mutex g_out_mutex;

void write_line(const std::string& line) {
    // One write call per line: other output (the pause toggle's line) never lands inside it.
    std::string text = line + "\n";
    std::lock_guard lock(g_out_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

class PrintingSink : public kl::EventSink {
public:
    bool emit(std::string_view event, std::string payload) override {
        std::string line = "{\"event\":" + kl::json_string(event) + ",\"payload\":" + payload + "}";
        write_line(line);
        return true;
    }
};

// The main thread's loop: runs posted jobs in order until asked to end.
class MainLoop : public kl::EventLoop {
public:
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_all();
    }

    bool request_exit(int code) override {
        post([code] { kl::end_process(code); });
        return true;
    }

    [[noreturn]] void close_windows_and_exit(int code) override { kl::end_process(code); }

    void started() {
        std::lock_guard lock(mutex_);
        ++pending_;
    }
    void answered() {
        {
            std::lock_guard lock(mutex_);
            --pending_;
        }
        cv_.notify_all();
    }
    void input_ended() {
        {
            std::lock_guard lock(mutex_);
            input_ended_ = true;
        }
        cv_.notify_all();
    }

    // Returns when the input has ended and every command has answered.
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return !jobs_.empty() || (input_ended_ && pending_ == 0); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    int pending_ = 0;
    bool input_ended_ = false;
};

// `id` is the request's "id" as compact JSON, or empty when it had none.
std::string answer_line(const std::string& name, const std::string& id, const kl::Result<kl::Answer>& r) {
    std::string line = "{\"cmd\":" + kl::json_string(name);
    if (!id.empty()) line += ",\"id\":" + id;
    if (!r.ok()) {
        line += ",\"err\":" + kl::json_string(r.error()) + "}";
    } else if (r->raw) {
        const std::string& bytes = r->body;
        std::string b64(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        b64.resize(std::strlen(b64.c_str()));
        line += ",\"bytes\":" + kl::json_string(b64) + "}";
    } else {
        line += ",\"ok\":" + r->body + "}";
    }
    return line;
}

void handle_line(const std::string& text, MainLoop& loop, kl::AppHandle& app) {
    if (auto s = kl::check_json_nesting(text); !s) {
        write_line("{\"error\":" + kl::json_string("input line is " + s.error()) + "}");
        return;
    }
    kl::Json req = kl::Json::parse(text, nullptr, false);
    if (req.is_discarded() || !req.is_object()) {
        write_line("{\"error\":" + kl::json_string("input line is not a JSON object: " + kl::escape_invalid_utf8(text)) + "}");
        return;
    }
    if (auto it = req.find("sleep"); it != req.end()) {
        if (it->is_number()) {
            double ms = std::clamp(it->get<double>(), 0.0, 1e9);
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(ms)));
        }
        return;
    }
    auto cmd = req.find("cmd");
    if (cmd == req.end() || !cmd->is_string()) {
        write_line("{\"error\":" + kl::json_string("input line has no \"cmd\": " + kl::escape_invalid_utf8(text)) + "}");
        return;
    }
    std::string name = cmd->get<std::string>();
    std::string id;
    if (auto i = req.find("id"); i != req.end()) id = i->dump(-1, ' ', false, kl::Json::error_handler_t::replace);
    kl::Json args = kl::Json::object();
    if (auto a = req.find("args"); a != req.end()) args = std::move(*a);

    loop.started();
    kl::Invocation inv{name, std::move(args), [name, id, &loop](kl::Result<kl::Answer> r) {
                           write_line(answer_line(name, id, r));
                           loop.answered();
                       }};
    if (!kl::invoke_handler(std::move(inv), app)) {
        write_line(answer_line(name, id, kl::make_error(kl::command_not_found(name))));
        loop.answered();
    }
}

}  // namespace

int main() {
    if (sodium_init() < 0) kl::fatal("failed to initialise the random source");
    static PrintingSink sink;
    static MainLoop loop;
    static kl::AppHandle app;
    app.events = &sink;
    app.loop = &loop;

    if (auto s = kl::setup_app(app); !s) kl::fail_setup(s.error());
    kl::exit_gracefully_on_termination_signals(app);

    std::thread reader([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            loop.post([line] { handle_line(line, loop, app); });
        }
        loop.post([] { loop.input_ended(); });
    });
    reader.detach();

    loop.run();
    kl::end_process(0);
}
