#include "shell/outbox.h"

namespace kl::shell {

void Outbox::put(Delivery delivery) {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(delivery));
        if (!scheduled_) schedule = scheduled_ = true;
    }
    if (schedule) schedule_(false);
}

void Outbox::drain() {
    std::unique_lock lock(mutex_);
    if (draining_) return;
    draining_ = true;
    while (!items_.empty()) {
        Delivery next = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        bool done = next();
        if (done) next = nullptr;  // what it holds is released before the next one runs
        lock.lock();
        if (!done) {
            items_.push_front(std::move(next));
            draining_ = false;  // still scheduled: the next drain goes on with it
            lock.unlock();
            schedule_(true);
            return;
        }
    }
    draining_ = false;
    scheduled_ = false;
}

}  // namespace kl::shell
