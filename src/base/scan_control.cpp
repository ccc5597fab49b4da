/*
 * Implements a scan's cancel and pause. The flags are atomics so that reads never lock, but each
 * change is stored under the mutex and then followed by notify_all, so a waiter between its check
 * and its sleep cannot miss it.
 */
#include "base/scan_control.h"

namespace kl {

void ScanControl::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
}

void ScanControl::set_paused(bool paused) {
    {
        std::lock_guard lock(mutex_);
        paused_.store(paused, std::memory_order_release);
    }
    changed_.notify_all();
}

bool ScanControl::wait_while_paused() const {
    if (!paused()) return true;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !paused() || cancelled(); });
    // Paused is checked again after waking: false only when the wait ended on a cancel while still
    // paused.
    return !paused();
}

bool ScanControl::wait_for_cancel(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return cancelled(); });
}

bool ScanControl::wait_until(const std::function<bool()>& done) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done() || cancelled(); });
    return done();
}

void ScanControl::notify() const {
    { std::lock_guard lock(mutex_); }  // a waiter between its check and its sleep sees the change
    changed_.notify_all();
}

}  // namespace kl
