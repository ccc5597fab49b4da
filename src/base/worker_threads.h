// Threads: a task on a detached thread, a blocking job with its future, and the crew of
// joinable workers an engine starts for one job. Thread creation failures come back as
// values, never as an ended process.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kl {

class ScanControl;

// Starts fn on a new detached thread.
Status spawn_detached(std::function<void()> fn);

// Runs fn on a new thread and hands back a future of its result.
template <class F>
auto spawn_blocking(F fn) -> Result<std::future<decltype(fn())>> {
    using T = decltype(fn());
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
    std::future<T> fut = task->get_future();
    if (auto s = spawn_detached([task] { (*task)(); }); !s) return std::move(s).take_error();
    return fut;
}

// Starts a joinable thread; the error names the system's reason.
Result<std::thread> start_thread(std::function<void()> fn);

// Worker threads of one job under a scan's control. A worker that throws ends alone; its
// share of what it was given is released before its end is counted. Workers left running
// after a cancel keep what they hold alive until they stop.
class WorkerCrew {
public:
    // stack_bytes 0: the system's default stack size.
    explicit WorkerCrew(std::shared_ptr<const ScanControl> control, size_t stack_bytes = 0);
    ~WorkerCrew();  // detaches the workers not joined
    WorkerCrew(const WorkerCrew&) = delete;
    WorkerCrew& operator=(const WorkerCrew&) = delete;

    // False when the system refuses one more thread.
    bool start(std::function<void()> fn);
    size_t size() const { return threads_.size(); }

    // Waits until every worker has ended (true) or the scan is cancelled (false).
    bool wait();
    void join();
    void detach();  // the workers stop at their next check, on their own

private:
    struct Shared;
    struct Job;
    static void* run(void* job);

    std::shared_ptr<const ScanControl> control_;
    std::shared_ptr<Shared> shared_;
    size_t stack_bytes_;
    std::vector<pthread_t> threads_;
};

}  // namespace kl
