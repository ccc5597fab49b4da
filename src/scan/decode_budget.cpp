/*
 * Bounds the memory that concurrent decodes may reserve, using one mutex-guarded byte count and a
 * condition variable. Waiters poll every 10 ms, so a cancel is seen even when nothing notifies
 * them. BudgetShare sends a decode's first request for memory to acquire and each later one to
 * grow, and sums what was granted so that release can give it all back at once.
 */
#include "scan/decode_budget.h"

#include <algorithm>
#include <chrono>

#include "platform/system_sampler.h"

namespace kl {

uint64_t default_decode_budget() {
    constexpr uint64_t kFloor = 512ull << 20;
    uint64_t available = 0;
    try {
        // If sampling throws, `available` stays 0 and the floor applies. With 6 GiB available the
        // budget is 3 GiB; with 600 MiB it is 512 MiB.
        available = SystemSampler().memory().available_bytes;
    } catch (...) {
    }
    return std::max(available / 2, kFloor);
}

void DecodeBudget::take(uint64_t bytes) {
    in_flight_ += bytes;
    peak_ = std::max(peak_, in_flight_);
}

bool DecodeBudget::acquire(uint64_t bytes, const ScanControl& control) {
    std::unique_lock lock(mutex_);
    // With nothing in flight a decode starts even when `bytes` exceeds the limit.
    while (in_flight_ != 0 && !fits(bytes)) {
        if (control.cancelled()) return false;
        changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    take(bytes);
    ++holders_;
    return true;
}

bool DecodeBudget::grow(uint64_t bytes, const ScanControl& control) {
    // A cancel stops a decode at its next growth, room or not: its file is reported nowhere.
    if (control.cancelled()) return false;
    std::unique_lock lock(mutex_);
    ++growing_;
    changed_.notify_all();  // the others see that one more holder waits
    // When two holders both wait to grow, growing_ equals holders_ and both go on, even past the
    // limit.
    while (!fits(bytes) && growing_ < holders_) {
        if (control.cancelled()) {
            --growing_;
            return false;
        }
        changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    --growing_;
    take(bytes);
    return true;
}

void DecodeBudget::release(uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        // Clamped so that releasing more than is in flight cannot wrap the count.
        in_flight_ -= std::min(bytes, in_flight_);
        if (holders_ > 0) --holders_;
    }
    changed_.notify_all();
}

uint64_t DecodeBudget::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

uint64_t DecodeBudget::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

DecodeBounds BudgetShare::bounds(double max_seconds) {
    return DecodeBounds{.max_seconds = max_seconds, .grow = [this](uint64_t bytes) {
                            const bool ok =
                                held_ ? budget_->grow(bytes, *control_) : (held_ = budget_->acquire(bytes, *control_));
                            if (ok) bytes_ += bytes;
                            return ok;
                        }};
}

void BudgetShare::release() {
    if (held_) budget_->release(bytes_);
    held_ = false;
    bytes_ = 0;
}

}  // namespace kl
