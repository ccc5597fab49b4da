#include "scan/decode_budget.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/system_sampler.h"
#include "scan/file_facts.h"

namespace kl {

uint64_t default_decode_budget() {
    constexpr uint64_t kFloor = 512ull << 20;
    uint64_t available = 0;
    try {
        available = SystemSampler().memory().available_bytes;
    } catch (...) {
    }
    return std::max(available / 2, kFloor);
}

uint64_t decode_cost_bytes(std::optional<double> duration_secs, uint64_t file_size) {
    double secs = duration_secs && usable_duration(*duration_secs)
                      ? *duration_secs
                      : static_cast<double>(file_size) / static_cast<double>(kGuessBytesPerSecond);
    double bytes = std::ceil(secs) * static_cast<double>(kDecodeBytesPerSecond);
    if (!(bytes > 0)) return 0;
    if (bytes >= 1.8e19) return std::numeric_limits<uint64_t>::max() / 2;
    return static_cast<uint64_t>(bytes);
}

bool DecodeBudget::acquire(uint64_t bytes, const ScanControl& control) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (in_flight_ == 0 || (bytes <= limit_ && in_flight_ <= limit_ - bytes)) break;
        if (control.cancelled()) return false;
        freed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    in_flight_ += bytes;
    peak_ = std::max(peak_, in_flight_);
    return true;
}

void DecodeBudget::release(uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        in_flight_ -= std::min(bytes, in_flight_);
    }
    freed_.notify_all();
}

uint64_t DecodeBudget::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

uint64_t DecodeBudget::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

}  // namespace kl
