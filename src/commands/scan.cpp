/*
 * Carries the scan commands from parsed arguments to the scan driver. The scan state holds one
 * slot, guarded by its mutex, with the control of the running scan. A new session cancels whatever
 * control is there and installs its own, and the pause, cancel and exit commands act on whatever
 * control the slot holds at that moment. The session runs the driver on a blocking thread and
 * waits for its result. On each way out, it withdraws its own control only if it still owns the
 * slot.
 */
#include "commands/scan.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "config/app_config.h"
#include "commands/scan_log.h"
#include "commands/telemetry.h"
#include "dsp/orchestrator.h"
#include "lib/dispatcher.h"
#include "lib/worker_threads.h"
#include "platform/paths.h"

namespace kl {

namespace fs = std::filesystem;

namespace {

// Cancels the control in the slot, if any, and empties the slot.
void take_and_cancel(ActiveScanSlot& slot) {
    // Every caller holds slot.mutex; reset drops the slot's share, so the control lives on only in
    // the threads still holding it.
    if (slot.control) {
        slot.control->cancel();
        slot.control.reset();
    }
}

}  // namespace

Result<ScanResult> run_scan_session(AppHandle& app, ScanState& state, const DbManager& db,
                                    std::vector<std::string> directories, ScanSettings settings, bool quick_scan,
                                    bool deep_scan, bool ai_scan) {
    ActiveScanSlot& slot = *state.active_scan;
    auto control = std::make_shared<ScanControl>();  // not paused
    {
        std::lock_guard lock(slot.mutex);
        // A scan still running is cancelled before this one takes the slot, so the slot never
        // holds more than one control.
        take_and_cancel(slot);
        slot.control = control;
    }

    // Every way out cancels and withdraws this session's control, unless a newer session
    // or a control command has taken the slot meanwhile.
    auto end_step = [&] {
        std::lock_guard lock(slot.mutex);
        // Compares pointers, so an end step that runs after a newer session started leaves the
        // newer control alone.
        if (slot.control == control) take_and_cancel(slot);
    };

    // The telemetry sampler runs on a thread of its own until the scan is cancelled. A
    // machine that cannot start one more thread scans without it.
    (void)spawn_detached([&app, control] { telemetry_loop(app, control); });

    auto base = local_app_data_dir();
    if (!base) {
        end_step();
        return make_error("Failed to retrieve app data directory: " + base.error());
    }
    // The per-application data folder inside the local data directory.
    fs::path local_data = *base / config::kIdentifier;
    auto desktop = desktop_dir();
    if (!desktop) {
        end_step();
        return make_error("Failed to retrieve desktop directory: " + desktop.error());
    }

    ScanInputs inputs{db,
                      std::move(directories),
                      std::move(settings),
                      control,
                      *desktop,
                      local_data,
                      quick_scan,
                      deep_scan,
                      ai_scan,
                      &app,
                      std::nullopt,
                      0};
    // The lambda is mutable so that run_scan can move the inputs out of its capture.
    auto task = spawn_blocking([inputs = std::move(inputs)]() mutable { return run_scan(std::move(inputs)); });
    if (!task) {
        end_step();
        return make_error("Scan thread joined with error: " + task.error());
    }
    std::optional<Result<ScanResult>> outcome;
    try {
        // get blocks until the driver returns and rethrows whatever it threw; the handlers below
        // turn that into errors.
        outcome.emplace(task->get());
    } catch (const std::exception& e) {
        end_step();
        return make_error(std::string("Scan thread joined with error: ") + e.what());
    } catch (...) {
        end_step();
        return make_error("Scan thread joined with error: task panicked");
    }
    // The log is written only for a successful result, before the control is withdrawn; a failure
    // to write it is ignored.
    if (outcome->ok()) (void)write_scan_log(outcome->value().duplicate_groups, *desktop);
    end_step();
    return std::move(*outcome);
}

void pause_scan(ScanState& state, bool pause) {
    {
        std::lock_guard lock(state.active_scan->mutex);
        // With no scan running the flag is not stored anywhere, yet the toggle line is still
        // printed.
        if (state.active_scan->control) state.active_scan->control->set_paused(pause);
    }
    std::string line = std::string("Scan paused state toggled: ") + (pause ? "true" : "false") + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void cancel_scan(ScanState& state) {
    std::lock_guard lock(state.active_scan->mutex);
    take_and_cancel(*state.active_scan);
}

void exit_application_gracefully(ScanState& state, const AppHandle& app) {
    std::lock_guard lock(state.active_scan->mutex);
    take_and_cancel(*state.active_scan);
    // The slot stays locked through the wait, so a start_scan arriving meanwhile blocks before it
    // can install a control.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!app.loop) {
        std::fflush(stdout);
        // _exit ends the process without running destructors or exit handlers, so stdout is
        // flushed by hand first.
        _exit(0);
    }
    // Closing the windows is the fallback when the loop refuses the exit request.
    if (!app.loop->request_exit(0)) app.loop->close_windows_and_exit(0);
}

void register_scan_commands(CommandTable& t) {
    // Arguments are read in order, and the first missing or malformed one is returned as the
    // error; a settings value that does not parse is reported as invalid under the name settings.
    t.add("start_scan", RunsOn::Task, [](const Args& a, AppHandle& app) -> Result<Answer> {
        auto state = injected<ScanState>(a, app, "state");
        if (!state) return std::move(state).take_error();
        auto db = injected<DbManager>(a, app, "dbManager");
        if (!db) return std::move(db).take_error();
        auto directories = a.string_array("directories");
        if (!directories) return std::move(directories).take_error();
        auto raw = a.raw("settings");
        if (!raw) return std::move(raw).take_error();
        auto settings = read_scan_settings(**raw);
        if (!settings) return a.invalid("settings", settings.error());
        auto quick = a.boolean("quickScan");
        if (!quick) return std::move(quick).take_error();
        auto deep = a.boolean("deepScan");
        if (!deep) return std::move(deep).take_error();
        auto ai = a.boolean("aiScan");
        if (!ai) return std::move(ai).take_error();

        auto result = run_scan_session(app, **state, **db, std::move(*directories), std::move(*settings), *quick,
                                       *deep, *ai);
        if (!result) return std::move(result).take_error();
        std::string text = scan_result_json(*result);
        return Answer::json(std::move(text));
    });
    // Runs on the main thread, unlike the other scan commands.
    t.add("pause_scan", RunsOn::MainThread, [](const Args& a, AppHandle& app) -> Result<Answer> {
        auto pause = a.boolean("pause");
        if (!pause) return std::move(pause).take_error();
        auto state = injected<ScanState>(a, app, "state");
        if (!state) return std::move(state).take_error();
        pause_scan(**state, *pause);
        return Answer::null();
    });
    t.add("cancel_scan", RunsOn::Task, [](const Args& a, AppHandle& app) -> Result<Answer> {
        auto state = injected<ScanState>(a, app, "state");
        if (!state) return std::move(state).take_error();
        cancel_scan(**state);
        return Answer::null();
    });
    t.add("exit_application_gracefully", RunsOn::Task, [](const Args& a, AppHandle& app) -> Result<Answer> {
        auto state = injected<ScanState>(a, app, "state");
        if (!state) return std::move(state).take_error();
        exit_application_gracefully(**state, app);
        return Answer::null();
    });
}

}  // namespace kl
