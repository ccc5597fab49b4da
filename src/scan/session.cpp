/*
 * Runs the process's single scan through a shared slot holding its control and its progress board.
 * run_scan_session cancels any previous scan, installs a fresh control and board, and wraps the
 * observer so each progress record lands on the board. It starts telemetry, runs the driver on a
 * blocking thread and waits for it, writes the JSON log on success, and withdraws its control on
 * every exit. running_scan_status, pause_scan and cancel_scan act on the slot under its mutex.
 * When they need the board, they take the board's mutex after the slot's.
 */
#include "scan/session.h"

#include <cstdio>
#include <exception>
#include <optional>

#include "base/worker_threads.h"
#include "config/app_config.h"
#include "platform/paths.h"
#include "scan/driver.h"
#include "scan/scan_log.h"
#include "scan/telemetry.h"

namespace kl {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

// The newest progress of one scan, its mode and its paused stretches.
struct ScanBoard {
    // Guards the other fields; status and pause take it only while already holding the slot's
    // mutex.
    std::mutex mutex;
    std::optional<ScanProgress> progress;
    bool quick_scan = false;
    bool deep_scan = false;
    // Set when the session creates the board, so elapsed time counts from before the folder
    // checks.
    Clock::time_point started = Clock::now();
    // Sum of finished pauses; paused_since holds the start of the pause still open, if any.
    Clock::duration paused_for{};
    std::optional<Clock::time_point> paused_since;
};

namespace {

// Keeps every progress record on the scan's board on its way to the page.
class BoardObserver final : public ScanObserver {
public:
    BoardObserver(std::shared_ptr<ScanBoard> board, std::shared_ptr<ScanObserver> next)
        : board_(std::move(board)), next_(std::move(next)) {}

    // The progress is stored under the board lock, but the next observer is called after the lock
    // is released.
    void progress(const ScanProgress& p) override {
        {
            std::lock_guard lock(board_->mutex);
            board_->progress = p;
        }
        next_->progress(p);
    }
    void ledger_tick(const LedgerTick& t) override { next_->ledger_tick(t); }
    void telemetry(const TelemetryTick& t) override { next_->telemetry(t); }

private:
    std::shared_ptr<ScanBoard> board_;
    std::shared_ptr<ScanObserver> next_;
};

}  // namespace

// The caller holds slot.mutex. The control is cancelled before it is dropped, so every other
// holder of that control sees the cancellation.
void take_and_cancel(ActiveScanSlot& slot) {
    if (slot.control) {
        slot.control->cancel();
        slot.control.reset();
    }
    slot.board.reset();
}

ScanFolders look_up_scan_folders() {
    ScanFolders f;
    if (auto base = local_app_data_dir()) {
        f.local_data = *base / config::kIdentifier;
    } else {
        f.local_data_error = base.error();
    }
    if (auto desktop = desktop_dir()) {
        f.desktop = *desktop;
    } else {
        f.desktop_error = desktop.error();
    }
    return f;
}

Result<ScanResult> run_scan_session(ScanState& state, const DbManager& db, std::shared_ptr<ScanObserver> observer,
                                    ScanRequest request) {
    ActiveScanSlot& slot = *state.active_scan;
    // A new control per session; end_step recognises its own session by comparing against this
    // pointer.
    auto control = std::make_shared<ScanControl>();  // not paused
    auto board = std::make_shared<ScanBoard>();
    board->quick_scan = request.quick_scan;
    board->deep_scan = request.deep_scan;
    // The driver and telemetry both report through this wrapper; only progress touches the board.
    observer = std::make_shared<BoardObserver>(board, std::move(observer));
    {
        std::lock_guard lock(slot.mutex);
        // Any earlier scan is cancelled and replaced under the same lock, so the slot never holds
        // two controls.
        take_and_cancel(slot);
        slot.control = control;
        slot.board = board;
    }

    // Every way out cancels and withdraws this session's control, unless a newer session
    // or a control command has taken the slot meanwhile.
    auto end_step = [&] {
        std::lock_guard lock(slot.mutex);
        // If cancel_scan or a newer session has replaced the control, the slot is left alone so
        // the newer scan keeps running.
        if (slot.control == control) take_and_cancel(slot);
    };

    // The telemetry sampler runs on a thread of its own until the scan is cancelled. A
    // machine that cannot start one more thread scans without it.
    (void)spawn_detached([observer, control] { telemetry_loop(observer, control); });

    const ScanFolders& folders = state.folders;
    if (folders.local_data.empty()) {
        // The telemetry thread is already running, so each early return must cancel the control to
        // stop it.
        end_step();
        return make_error("Failed to retrieve app data directory: " + folders.local_data_error);
    }
    if (folders.desktop.empty()) {
        end_step();
        return make_error("Failed to retrieve desktop directory: " + folders.desktop_error);
    }

    ScanInputs inputs{db,
                      std::move(request.directories),
                      std::move(request.settings),
                      control,
                      folders.desktop,
                      folders.local_data,
                      request.quick_scan,
                      request.deep_scan,
                      request.ai_scan,
                      std::move(observer),
                      std::nullopt,
                      0,
                      nullptr};
    // `inputs` is moved into the task, so the observer and request data are no longer usable here.
    auto task = spawn_blocking([inputs = std::move(inputs)]() mutable { return run_scan(std::move(inputs)); });
    if (!task) {
        end_step();
        return make_error("Scan thread joined with error: " + task.error());
    }
    std::optional<Result<ScanResult>> outcome;
    try {
        // get() blocks until run_scan returns and rethrows what it threw; both handlers below turn
        // that into an error result.
        outcome.emplace(task->get());
    } catch (const std::exception& e) {
        end_step();
        return make_error(std::string("Scan thread joined with error: ") + e.what());
    } catch (...) {
        end_step();
        return make_error("Scan thread joined with error: task panicked");
    }
    // The log is written only for a successful result, and its outcome is ignored. This happens
    // before end_step, so the scan still counts as running while the log is written.
    if (outcome->ok()) (void)write_scan_log(outcome->value().duplicate_groups, folders.desktop);
    end_step();
    return std::move(*outcome);
}

std::optional<ScanStatus> running_scan_status(ScanState& state) {
    std::lock_guard lock(state.active_scan->mutex);
    const ActiveScanSlot& slot = *state.active_scan;
    // A slot without a control means no scan is running, even if a board is present.
    if (!slot.control) return std::nullopt;
    ScanStatus status;
    status.paused = slot.control->paused();
    if (slot.board) {
        ScanBoard& b = *slot.board;
        std::lock_guard board_lock(b.mutex);
        const Clock::time_point now = Clock::now();
        status.progress = b.progress;
        status.quick_scan = b.quick_scan;
        status.deep_scan = b.deep_scan;
        // An open pause counts up to now. For example, started 60 s ago with 10 s of finished
        // pauses and paused for the last 5 s gives an elapsed time of 45 s.
        Clock::duration paused_for = b.paused_for + (b.paused_since ? now - *b.paused_since : Clock::duration{});
        status.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - b.started - paused_for);
    }
    return status;
}

void pause_scan(ScanState& state, bool pause) {
    {
        std::lock_guard lock(state.active_scan->mutex);
        ActiveScanSlot& slot = *state.active_scan;
        // The pause flag is forwarded even when the slot has no board.
        if (slot.control) slot.control->set_paused(pause);
        if (slot.board) {
            ScanBoard& b = *slot.board;
            std::lock_guard board_lock(b.mutex);
            const Clock::time_point now = Clock::now();
            // A repeated pause keeps the first start, and a resume while not paused does nothing,
            // so duplicate commands are never counted twice.
            if (pause && !b.paused_since) b.paused_since = now;
            if (!pause && b.paused_since) {
                b.paused_for += now - *b.paused_since;
                b.paused_since.reset();
            }
        }
    }
    // Printed whether or not a scan runs, after both locks are released.
    std::string line = std::string("Scan paused state toggled: ") + (pause ? "true" : "false") + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Afterwards running_scan_status returns none, and the session's end_step finds a different
// control and leaves the slot untouched.
void cancel_scan(ScanState& state) {
    std::lock_guard lock(state.active_scan->mutex);
    take_and_cancel(*state.active_scan);
}

}  // namespace kl
