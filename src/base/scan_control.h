// The control of one scan: its cancel and its pause, shared by the driver and every thread
// the scan starts. Reading either never waits; every wait ends as soon as what it waits
// for happens.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kl {

class ScanControl {
public:
    // A cancel is for good: the scan's threads stop at their next check.
    void cancel();
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

    void set_paused(bool paused);
    bool paused() const { return paused_.load(std::memory_order_acquire); }

    // Returns at once when the scan is not paused. While it is, waits until it is resumed
    // or cancelled; false when the wait ended on a cancel.
    bool wait_while_paused() const;
    // Waits until the scan is cancelled or `timeout` has passed; true when cancelled.
    bool wait_for_cancel(std::chrono::milliseconds timeout) const;
    // Waits until `done()` holds (true) or the scan is cancelled (false). `done` is looked
    // at again whenever notify() is called; it runs under the control's lock.
    bool wait_until(const std::function<bool()>& done) const;
    void notify() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> paused_{false};
};

}  // namespace kl
