// kl-invoke: the headless command runner. Runs the real set-up hook, then reads one
// JSON object per line on standard input:
//   {"cmd": NAME, "args": {...}}   a command, answered as {"cmd": NAME, "ok": VALUE} or {"cmd": NAME, "err": TEXT}
//   {"sleep": MS}                  waits before reading on
//   {"await": EVENT, "where": {...}, "timeoutMs": MS}
//                                  reads on only once an event EVENT has come whose payload
//                                  holds every member of "where" (optional) with an equal
//                                  value, answered {"await": EVENT, "ok": PAYLOAD}; after MS
//                                  milliseconds (60000 when left out) without one, answered
//                                  {"await": EVENT, "err": TEXT} and read on all the same.
//                                  Each await looks at the events that came after the one
//                                  the previous await matched (from the start for the first),
//                                  so an event that came before the line was read counts.
// A request's optional "id" (any JSON value) is copied into its answer line, after "cmd" or "await",
// so that answers of overlapping tasks can be told apart. A line nested deeper than the
// JSON nesting limit is refused before it is parsed.
// Events are written as {"event": NAME, "payload": VALUE}. Main-thread and off-the-loop
// commands answer in order on the main thread (no window paints here); task commands run
// concurrently, as under the window.
// Exits 0 once standard input has ended and every started command has answered, or when
// SIGTERM, SIGINT or SIGHUP ends it as exit_application_gracefully does. On a data folder
// that another process owns it runs no command and ends with the fatal set-up message
// ("... Kestralune is already running with the data folder ...") and status 101.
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
#include <optional>
#include <string>
#include <thread>
#include <utility>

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

bool holds_members(const kl::Json& payload, const kl::Json& where) {
    for (const auto& [key, value] : where.items()) {
        if (!payload.is_object()) return false;
        auto it = payload.find(key);
        if (it == payload.end() || *it != value) return false;
    }
    return true;
}

// Prints every event, and keeps those after the one the last await matched so that an
// await line can find an event that came before it was read.
class PrintingSink : public kl::EventSink {
public:
    bool emit(std::string_view event, std::string payload) override {
        std::string line = "{\"event\":" + kl::json_string(event) + ",\"payload\":" + payload + "}";
        write_line(line);
        {
            std::lock_guard lock(mutex_);
            kept_.emplace_back(std::string(event), std::move(payload));
        }
        cv_.notify_all();
        return true;
    }

    // The payload of the first kept event named `event` that holds `where`'s members, once
    // it has come; that event and those before it are no longer kept. Nothing at the deadline.
    std::optional<std::string> await(const std::string& event, const kl::Json& where,
                                     std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        for (size_t looked = 0;;) {
            for (; looked < kept_.size(); ++looked) {
                if (kept_[looked].first != event) continue;
                if (!where.empty() && !holds_members(kl::Json::parse(kept_[looked].second, nullptr, false), where))
                    continue;
                std::string payload = std::move(kept_[looked].second);
                kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(looked) + 1);
                return payload;
            }
            if (!cv_.wait_until(lock, deadline, [&] { return kept_.size() > looked; })) return std::nullopt;
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<std::string, std::string>> kept_;  // name, payload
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

// The request on a line: nothing, after posting its error line, when it is not one.
std::optional<kl::Json> read_request(const std::string& text, MainLoop& loop) {
    std::string error;
    kl::Json req;
    if (auto s = kl::check_json_nesting(text); !s) {
        error = "input line is " + s.error();
    } else {
        req = kl::Json::parse(text, nullptr, false);
        if (req.is_discarded() || !req.is_object()) error = "input line is not a JSON object: " + kl::escape_invalid_utf8(text);
    }
    if (error.empty()) return req;
    loop.post([line = "{\"error\":" + kl::json_string(error) + "}"] { write_line(line); });
    return std::nullopt;
}

// The request's "id" as compact JSON, or empty when it has none.
std::string request_id(const kl::Json& req) {
    auto i = req.find("id");
    return i == req.end() ? std::string() : i->dump(-1, ' ', false, kl::Json::error_handler_t::replace);
}

// Runs on the reading thread: the lines after it are read once it has answered.
void await_event(const kl::Json& req, PrintingSink& sink) {
    const auto dump = [](const kl::Json& j) { return j.dump(-1, ' ', false, kl::Json::error_handler_t::replace); };
    const kl::Json& event = req["await"];
    auto where = req.find("where");
    auto timeout = req.find("timeoutMs");
    std::string line = "{\"await\":" + dump(event);
    if (std::string id = request_id(req); !id.empty()) line += ",\"id\":" + id;
    if (!event.is_string() || (where != req.end() && !where->is_object()) ||
        (timeout != req.end() && !timeout->is_number())) {
        write_line(line + ",\"err\":" +
                   kl::json_string("an await line needs an event name, an object \"where\" and a number "
                                   "\"timeoutMs\": " + dump(req)) +
                   "}");
        return;
    }
    const std::string name = event.get<std::string>();
    const kl::Json members = where == req.end() ? kl::Json::object() : *where;
    const long ms = static_cast<long>(timeout == req.end() ? 60000.0 : std::clamp(timeout->get<double>(), 0.0, 1e9));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (auto payload = sink.await(name, members, deadline)) {
        line += ",\"ok\":" + *payload + "}";
    } else {
        const std::string with = members.empty() ? "" : " with " + dump(members);
        line += ",\"err\":" + kl::json_string("no " + name + " event" + with + " within " + std::to_string(ms) + " ms") + "}";
    }
    write_line(line);
}

void handle_request(const std::string& text, kl::Json req, MainLoop& loop, kl::AppHandle& app) {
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
    std::string id = request_id(req);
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
            auto req = read_request(line, loop);
            if (!req) continue;
            if (req->contains("await")) {
                await_event(*req, sink);
                continue;
            }
            loop.post([line, req = std::move(*req)]() mutable { handle_request(line, std::move(req), loop, app); });
        }
        loop.post([] { loop.input_ended(); });
    });
    reader.detach();

    loop.run();
    kl::end_process(0);
}
