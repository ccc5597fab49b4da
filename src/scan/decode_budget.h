// The bound on the memory of whole-file decodes running at once in the fingerprint stage.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/scan_control.h"

namespace kl {

// A decode holds the mono signal at its own rate, the 44100 Hz copy and the trimmed copy
// for a moment, so each is counted as kDecodeBytesPerSecond per second of audio. A worker
// waits until its file fits beside the decodes in flight; a file larger than the whole
// budget runs alone.
inline constexpr uint64_t kDecodeBytesPerSecond = 3ull * 44100 * sizeof(float);
// When neither the probe nor the cache knows the length, it is guessed from the file
// size as if the file were 128 kbit/s (an over-estimate for every lossless format).
inline constexpr uint64_t kGuessBytesPerSecond = 16000;
// The budget when none is given: half of the memory available when the stage starts,
// at least 512 MiB.
uint64_t default_decode_budget();
uint64_t decode_cost_bytes(std::optional<double> duration_secs, uint64_t file_size);

class DecodeBudget {
public:
    explicit DecodeBudget(uint64_t limit_bytes) : limit_(limit_bytes) {}
    // Waits until `bytes` fit beside what is in flight, or nothing is in flight. False
    // when the scan is cancelled while waiting (nothing is then reserved).
    bool acquire(uint64_t bytes, const ScanControl& control);
    void release(uint64_t bytes);
    uint64_t limit() const { return limit_; }
    uint64_t in_flight() const;
    uint64_t peak() const;  // the most ever reserved at once

private:
    const uint64_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    uint64_t in_flight_ = 0;
    uint64_t peak_ = 0;
};

}  // namespace kl
