// Answers and events on their way to the page, in one queue. They leave in the order
// they were put in, whichever threads put them: an event emitted before a command
// answers always reaches the page before that answer, and one emitted after it never
// overtakes it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace kl::shell {

class Outbox {
public:
    // Runs on the loop thread. Answers true once it is done; false to be called again
    // on a later turn of the loop (a large answer goes out piece by piece, the window
    // painting in between, and nothing behind it goes first).
    using Delivery = std::function<bool()>;
    // Asks the loop to call drain() soon, never from inside the caller. `resuming`: a
    // delivery is part way through, and the loop's other work should come first.
    using Schedule = std::function<void(bool resuming)>;

    explicit Outbox(Schedule schedule) : schedule_(std::move(schedule)) {}

    // Any thread. The drain is scheduled once each time the outbox stops being empty.
    void put(Delivery delivery);
    // The loop thread: runs what was put, in order, until the outbox is empty or a
    // delivery asks to go on later. A delivery that turns the loop does not start a
    // second drain inside itself.
    void drain();

private:
    std::mutex mutex_;
    std::deque<Delivery> items_;
    bool scheduled_ = false;
    bool draining_ = false;
    Schedule schedule_;
};

}  // namespace kl::shell
