// A single-value broadcast signal of one boolean: one sender, any number of receivers.
// The sender publishes only while a receiver exists; receivers read the current value
// without waiting or wait for a change. Dropping the sender closes the signal, and the
// last value stays readable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kl {

namespace detail {
struct CancelShared {
    std::mutex mutex;
    std::condition_variable changed;
    bool value = false;
    uint64_t version = 0;
    int receivers = 0;
    bool closed = false;
};
}  // namespace detail

class CancelReceiver;

class CancelSender {
public:
    explicit CancelSender(bool initial = false);
    CancelSender(CancelSender&&) noexcept = default;
    CancelSender& operator=(CancelSender&& o) noexcept;
    CancelSender(const CancelSender&) = delete;
    CancelSender& operator=(const CancelSender&) = delete;
    ~CancelSender();

    // False (and the value unchanged) when no receiver exists.
    bool send(bool value);
    CancelReceiver subscribe() const;
    int receiver_count() const;
    // Whether the receiver reads this sender's signal.
    bool same_signal(const CancelReceiver& r) const;

private:
    void close();
    std::shared_ptr<detail::CancelShared> shared_;
};

class CancelReceiver {
public:
    CancelReceiver(const CancelReceiver& o);
    CancelReceiver& operator=(const CancelReceiver& o);
    ~CancelReceiver();

    bool get() const;      // current value, without waiting
    bool is_closed() const;
    // Waits until a value newer than the last one this receiver saw is published, or
    // the signal closes, or the timeout passes. True when a new value arrived.
    bool wait_changed(std::chrono::milliseconds timeout);

private:
    friend class CancelSender;
    explicit CancelReceiver(std::shared_ptr<detail::CancelShared> s);
    std::shared_ptr<detail::CancelShared> shared_;
    uint64_t seen_ = 0;
};

}  // namespace kl
