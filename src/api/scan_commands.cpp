/*
 * Turns the page's scan commands into calls on the shared scan slot and database. Each handler
 * pulls its injected states and arguments in a fixed order, returns the first failure unchanged,
 * and answers either null or a JSON text. start_scan runs a whole session with an observer that
 * emits events to the page. It answers only once the session returns, with the serialized result.
 * The graceful exit is shared by its own command and by the termination-signal watcher, and both
 * go through the slot's mutex.
 */
#include "api/scan_commands.h"

#include <chrono>
#include <thread>

#include "api/command_table.h"
#include "api/scan_codecs.h"
#include "api/scan_events.h"
#include "base/process_end.h"
#include "platform/termination_signals.h"

namespace kl {

void exit_application_gracefully(ScanState& state, const AppHandle& app) {
    // The lock is held until the function ends: through the cancel, the 500 ms wait and the exit
    // request.
    std::lock_guard lock(state.active_scan->mutex);
    take_and_cancel(*state.active_scan);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // With no event loop there is nothing to ask, so the process ends at once with status 0.
    if (!app.loop) end_process(0);
    if (!app.loop->request_exit(0)) app.loop->close_windows_and_exit(0);
}

void exit_gracefully_on_termination_signals(AppHandle& app) {
    ScanState* state = app.states.get<ScanState>();
    if (!state) return;  // set-up did not run: the default actions stay
    // The handler ignores the signal number and keeps the state pointer and a reference to app, so
    // app must outlive the watch.
    watch_termination_signals([state, &app](int) { exit_application_gracefully(*state, app); });
}

void register_scan_commands(CommandTable& t) {
    t.add("start_scan", RunsOn::Task, [](const Args& a, AppHandle& app) -> Result<Answer> {
        auto state = injected<ScanState>(a, app, "state");
        if (!state) return std::move(state).take_error();
        auto db = injected<DbManager>(a, app, "dbManager");
        if (!db) return std::move(db).take_error();
        // A scan has no error text of its own for a folder: a bad one gets the "invalid args" text.
        auto directories = a.path_array("directories", "");
        if (!directories) return std::move(directories).take_error();
        auto raw = a.raw("settings");
        if (!raw) return std::move(raw).take_error();
        auto settings = read_scan_settings(**raw);
        // The reader's own cause is passed under the "settings" argument name rather than returned
        // as it stands.
        if (!settings) return a.invalid("settings", settings.error());
        auto quick = a.boolean("quickScan");
        if (!quick) return std::move(quick).take_error();
        auto deep = a.boolean("deepScan");
        if (!deep) return std::move(deep).take_error();
        auto ai = a.boolean("aiScan");
        if (!ai) return std::move(ai).take_error();

        ScanRequest request{std::move(*directories), std::move(*settings), *quick, *deep, *ai};
        auto result = run_scan_session(**state, **db, scan_events_to(app), std::move(request));
        if (!result) return std::move(result).take_error();
        std::string text = scan_result_json(*result);
        return Answer::json(std::move(text));
    });
    t.add("pause_scan", RunsOn::MainThread, [](const Args& a, AppHandle& app) -> Result<Answer> {
        // pause is read before the state, so a missing or mistyped pause is the error reported
        // even when the state is not injected.
        auto pause = a.boolean("pause");
        if (!pause) return std::move(pause).take_error();
        auto state = injected<ScanState>(a, app, "state");
        if (!state) return std::move(state).take_error();
        pause_scan(**state, *pause);
        return Answer::null();
    });
    t.add("get_scan_status", RunsOn::MainThread, [](const Args& a, AppHandle& app) -> Result<Answer> {
        auto state = injected<ScanState>(a, app, "state");
        if (!state) return std::move(state).take_error();
        return Answer::json(scan_status_json(running_scan_status(**state)));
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
