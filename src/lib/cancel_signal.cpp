/*
 * Implements the boolean broadcast signal, in which a sender and its receivers share one block
 * whose mutex guards the value, a version counter, the receiver count and the closed flag. send
 * raises the version and wakes waiters only while some receiver exists. Each receiver remembers
 * the version it last saw, so wait_changed reports each publication to it at most once. Closing
 * marks the block closed and drops the sender's hold, while receivers keep the block alive with
 * its last value.
 */
#include "lib/cancel_signal.h"

namespace kl {

CancelSender::CancelSender(bool initial) : shared_(std::make_shared<detail::CancelShared>()) {
    shared_->value = initial;
}

CancelSender& CancelSender::operator=(CancelSender&& o) noexcept {
    if (this != &o) {
        // Move assignment closes the signal currently held first, so that signal's receivers see
        // it as closed.
        close();
        shared_ = std::move(o.shared_);
    }
    return *this;
}

CancelSender::~CancelSender() { close(); }

void CancelSender::close() {
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
    }
    shared_->changed.notify_all();
    shared_.reset();
}

bool CancelSender::send(bool value) {
    if (!shared_) return false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->receivers == 0) return false;
        shared_->value = value;
        ++shared_->version;
    }
    shared_->changed.notify_all();
    return true;
}

CancelReceiver CancelSender::subscribe() const { return CancelReceiver(shared_); }

int CancelSender::receiver_count() const {
    if (!shared_) return 0;
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
}

bool CancelSender::same_signal(const CancelReceiver& r) const { return shared_ && shared_ == r.shared_; }

CancelReceiver::CancelReceiver(std::shared_ptr<detail::CancelShared> s) : shared_(std::move(s)) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    // A new receiver starts at the current version and sees only later publications. A copy
    // inherits the version the original saw.
    seen_ = shared_->version;
}

CancelReceiver::CancelReceiver(const CancelReceiver& o) : shared_(o.shared_), seen_(o.seen_) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
}

CancelReceiver& CancelReceiver::operator=(const CancelReceiver& o) {
    if (this != &o) {
        CancelReceiver copy(o);
        std::swap(shared_, copy.shared_);
        std::swap(seen_, copy.seen_);
    }
    return *this;
}

CancelReceiver::~CancelReceiver() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    --shared_->receivers;
}

bool CancelReceiver::get() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
}

bool CancelReceiver::is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
}

bool CancelReceiver::wait_changed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    // A close with no new version returns false, and so does a timeout. seen_ catches up either
    // way.
    shared_->changed.wait_for(lock, timeout, [&] { return shared_->version != seen_ || shared_->closed; });
    bool changed = shared_->version != seen_;
    seen_ = shared_->version;
    return changed;
}

}  // namespace kl
