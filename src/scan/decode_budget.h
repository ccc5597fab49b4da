// The bound on the memory of the decodes a scan runs at once, and one decode's share of it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

#include "analysis/preprocess.h"
#include "base/scan_control.h"

namespace kl {

// The budget when none is given: half of the memory available when the stage starts,
// at least 512 MiB.
uint64_t default_decode_budget();

// Each decode holds a share, charged as its signal grows (never guessed beforehand). A
// decode waits for room before it starts and before each growth; so that the decodes never
// all wait for each other, a growth also goes on when every holder is waiting to grow, and
// a start when nothing is in flight (a file larger than the whole budget runs alone).
class DecodeBudget {
public:
    explicit DecodeBudget(uint64_t limit_bytes) : limit_(limit_bytes) {}
    // A decode starts with `bytes`. False when the scan is cancelled while waiting (nothing
    // is then reserved and no share is held).
    bool acquire(uint64_t bytes, const ScanControl& control);
    // A decode holding a share takes `bytes` more. False when the scan is cancelled, before
    // or while waiting (the share stays as it was).
    bool grow(uint64_t bytes, const ScanControl& control);
    // A decode ends and gives back its whole share of `bytes`.
    void release(uint64_t bytes);
    uint64_t limit() const { return limit_; }
    uint64_t in_flight() const;
    uint64_t peak() const;  // the most ever reserved at once

private:
    bool fits(uint64_t bytes) const { return bytes <= limit_ && in_flight_ <= limit_ - bytes; }
    void take(uint64_t bytes);

    const uint64_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t in_flight_ = 0;
    uint64_t peak_ = 0;
    uint64_t holders_ = 0;  // shares held
    uint64_t growing_ = 0;  // holders waiting to grow
};

// A decode's share of the budget: its first piece of memory waits for room like a new
// decode, the later ones grow the share; given back whole when the share ends. A cancel of
// `control` refuses the next piece, which ends the decode.
class BudgetShare {
public:
    BudgetShare(DecodeBudget& budget, const ScanControl& control) : budget_(&budget), control_(&control) {}
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;
    ~BudgetShare() { release(); }
    // The decode's bounds: it stops past `max_seconds` and asks here for memory.
    DecodeBounds bounds(double max_seconds = std::numeric_limits<double>::infinity());
    void release();

private:
    DecodeBudget* budget_;
    const ScanControl* control_;
    bool held_ = false;
    uint64_t bytes_ = 0;
};

}  // namespace kl
