/*
 * Connects the page's "updater" plugin calls to the update service. All calls share one
 * UpdaterState through a shared_ptr held by the handler and by each worker thread. Its mutex
 * guards only the current offer and the installing flag, while the settings are written once
 * before the handler exists. A check stores what it found, and download_and_install installs only
 * that stored offer, so a check must come first. Work runs on detached threads, and answers and
 * download events go back through the Responder and the AppHandle.
 */
#include "shell/updater_plugin.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "base/atomic_file.h"
#include "base/json_writer.h"
#include "base/worker_threads.h"
#include "config/app_config.h"
#include "shell/builder.h"
#include "shell/executable_path.h"

namespace kl::shell {

namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#elif defined(__i386__)
constexpr const char* kArch = "i686";
#elif defined(__arm__)
constexpr const char* kArch = "armv7";
#else
#error "no update target for this architecture"
#endif

struct UpdaterState {
    UpdateSettings settings;
    std::mutex mutex;
    // This is also set when a check finds nothing, so an empty answer withdraws an earlier offer.
    // A check that fails leaves the previous offer in place.
    std::optional<OfferedUpdate> offered;  // what the latest answered check found
    // Set under the mutex before the install thread starts and cleared when it ends, so at most
    // one install runs at a time.
    bool installing = false;
};

std::string offered_json(const OfferedUpdate& u) {
    std::string out;
    JsonWriter w(out);
    // "body" and "date" are always written, as null when the endpoint gave no value.
    w.begin_object().field("currentVersion", u.current_version).field("version", u.version).key("body");
    if (u.notes) w.value(*u.notes); else w.null();
    w.key("date");
    if (u.pub_date) w.value(*u.pub_date); else w.null();
    w.end_object();
    return out;
}

// Sends the download's reports to the page; progress at most every 50 ms, every byte counted.
class EventReports : public DownloadObserver {
public:
    explicit EventReports(AppHandle* app) : app_(app) {}

    void started(std::optional<uint64_t> length) override {
        std::string out;
        JsonWriter w(out);
        w.begin_object().field("event", "Started").key("data").begin_object();
        if (length) w.field("contentLength", *length);
        w.end_object().end_object();
        emit(std::move(out));
    }
    void progress(uint64_t chunk) override {
        pending_ += chunk;
        auto now = std::chrono::steady_clock::now();
        // last_ starts at the clock's epoch, so the first chunk is sent at once. After that,
        // chunks arriving within 50 ms of the last report are only added to pending_.
        if (now - last_ < std::chrono::milliseconds(50)) return;
        last_ = now;
        flush();
    }
    void finished() override {
        // Flushing first sends any chunk bytes still pending, so the Progress lengths add up to
        // every byte before Finished arrives.
        flush();
        emit(R"({"event":"Finished"})");
    }

private:
    void flush() {
        if (pending_ == 0) return;
        std::string out;
        JsonWriter(out).begin_object().field("event", "Progress").key("data").begin_object()
            .field("chunkLength", pending_).end_object().end_object();
        pending_ = 0;
        emit(std::move(out));
    }
    void emit(std::string payload) {
        // When there is no AppHandle, the reports are dropped and the download still runs.
        if (app_) (void)app_->emit(kUpdateDownloadEvent, std::move(payload));
    }

    AppHandle* app_;
    uint64_t pending_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

void run_check(const std::shared_ptr<UpdaterState>& state, Responder respond) {
    Status spawned = spawn_detached([state, respond] {
        auto found = check_for_update(state->settings);
        // On failure the stored offer is not changed, and the error is the answer.
        if (!found) return respond(std::move(found).take_error());
        {
            std::lock_guard lock(state->mutex);
            state->offered = *found;
        }
        respond(Answer::json(found->has_value() ? offered_json(**found) : "null"));
    });
    if (!spawned) respond(make_error("Failed to check for updates: " + spawned.error()));
}

void run_install(const std::shared_ptr<UpdaterState>& state, AppHandle* app, Responder respond) {
    OfferedUpdate update;
    {
        std::lock_guard lock(state->mutex);
        // Both checks and the flag update happen under one lock, so a second call cannot start an
        // install between them.
        if (state->installing) return respond(make_error("Failed to install update: an update is already being installed"));
        if (!state->offered)
            return respond(make_error("Failed to install update: no update is on offer; check for updates first"));
        state->installing = true;
        // The offer is copied, so the thread installs this version even if a later check replaces
        // state->offered.
        update = *state->offered;
    }
    Status spawned = spawn_detached([state, app, respond, update] {
        EventReports reports(app);
        Status done = download_and_install(state->settings, update, reports);
        {
            std::lock_guard lock(state->mutex);
            state->installing = false;
            // The offer is dropped only after a successful install. After a failure it stays, so
            // the install can be tried again without another check.
            if (done) state->offered.reset();
        }
        respond(done ? Result<Answer>(Answer::null()) : Result<Answer>(std::move(done).take_error()));
    });
    if (!spawned) {
        {
            std::lock_guard lock(state->mutex);
            // The thread never started, so the flag is cleared here, or every later install would
            // be refused.
            state->installing = false;
        }
        respond(make_error("Failed to install update: " + spawned.error()));
    }
}

}  // namespace

// For example, an aarch64 build gives "linux-aarch64".
std::string update_target() { return std::string("linux-") + kArch; }

UpdateSettings shipped_update_settings() {
    UpdateSettings s;
    s.endpoint = std::string(config::kUpdater.endpoint);
    s.target = update_target();
    s.current_version = config::kVersion;
    s.pubkey = std::string(config::kUpdater.pubkey);
    // When the running executable cannot be found, `executable` stays empty, and updater_plugin
    // then skips the clean-up of abandoned downloads.
    if (const auto& exe = running_executable(); exe) s.executable = *exe;
    return s;
}

Plugin updater_plugin(UpdateSettings settings) {
    // Downloads that killed processes left beside the executable go when the next one starts.
    if (!settings.executable.empty()) remove_abandoned_pending_files(settings.executable.parent_path());
    auto state = std::make_shared<UpdaterState>();
    state->settings = std::move(settings);
    Plugin p;
    p.name = "updater";
    p.handle = [state](PluginCall& call) -> bool {
        if (call.op == "check") {
            run_check(state, call.respond);
        } else if (call.op == "download_and_install") {
            run_install(state, call.app, call.respond);
        } else if (call.op == "download" || call.op == "install") {
            // The package goes straight from the network to its place beside the
            // executable; there is no separate download to hand back or install later.
            call.respond(make_error("Updater: `" + call.op + "` is not offered on its own: use download_and_install"));
        } else {
            // Returning false reports the call as not handled, so an unknown op is left to whoever
            // called this handler.
            return false;
        }
        return true;
    };
    return p;
}

Plugin updater_plugin() {
    if (!config::kUpdater.active) {
        Plugin p;
        p.name = "updater";
        p.handle = [](PluginCall& call) -> bool {
            // While the updater is inactive, only the updater's known shell commands get the
            // error. Any other op is reported as not handled.
            if (!is_known_shell_command("updater", call.op)) return false;
            call.respond(make_error("Updater is not active"));
            return true;
        };
        return p;
    }
    return updater_plugin(shipped_update_settings());
}

}  // namespace kl::shell
