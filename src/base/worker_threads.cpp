/*
 * Starts threads and reports creation failures as error values. WorkerCrew gives each worker a
 * heap Job that the thread owns. The job holds shared pointers to the crew's end counter and to
 * the scan control, so a worker can count its end and notify even after its crew is gone. wait
 * compares that counter with the number of threads started.
 */
#include "base/worker_threads.h"

#include <atomic>
#include <system_error>

#include "base/scan_control.h"

namespace kl {

Result<std::thread> start_thread(std::function<void()> fn) {
    try {
        return std::thread(std::move(fn));
    } catch (const std::system_error& e) {
        // std::thread reports a refused thread by throwing std::system_error; here it becomes an
        // error value.
        return make_error(std::string("failed to start a thread: ") + e.what());
    }
}

Status spawn_detached(std::function<void()> fn) {
    auto t = start_thread(std::move(fn));
    if (!t) return std::move(t).take_error();
    t->detach();
    return {};
}

struct WorkerCrew::Shared {
    std::atomic<size_t> ended{0};
};

struct WorkerCrew::Job {
    std::function<void()> fn;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<const ScanControl> control;
};

void* WorkerCrew::run(void* arg) {
    // The thread takes ownership of the Job that start released, so the Job is freed on every
    // exit.
    std::unique_ptr<Job> job(static_cast<Job*>(arg));
    try {
        job->fn();
    } catch (...) {
        // A worker's fault ends only that worker.
    }
    job->fn = nullptr;  // the worker's shares are released before its end is counted
    job->shared->ended.fetch_add(1);
    job->control->notify();
    return nullptr;
}

WorkerCrew::WorkerCrew(std::shared_ptr<const ScanControl> control, size_t stack_bytes)
    : control_(std::move(control)), shared_(std::make_shared<Shared>()), stack_bytes_(stack_bytes) {}

WorkerCrew::~WorkerCrew() { detach(); }

bool WorkerCrew::start(std::function<void()> fn) {
    try {
        auto job = std::make_unique<Job>(Job{std::move(fn), shared_, control_});
        // Reserving before the thread exists means the later push_back cannot throw after a
        // running thread has taken its job.
        threads_.reserve(threads_.size() + 1);  // a started thread is always kept
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return false;
        if (stack_bytes_ != 0) pthread_attr_setstacksize(&attr, stack_bytes_);
        pthread_t id;
        int rc = pthread_create(&id, &attr, &WorkerCrew::run, job.get());
        pthread_attr_destroy(&attr);
        if (rc != 0) return false;
        job.release();  // the thread owns it now
        threads_.push_back(id);
        return true;
    } catch (...) {
        return false;
    }
}

bool WorkerCrew::wait() {
    const size_t n = threads_.size();
    // n is fixed when wait is called; workers started later are not waited for.
    return control_->wait_until([&] { return shared_->ended.load() >= n; });
}

void WorkerCrew::join() {
    for (pthread_t id : threads_) pthread_join(id, nullptr);
    threads_.clear();
}

void WorkerCrew::detach() {
    for (pthread_t id : threads_) pthread_detach(id);
    threads_.clear();
}

}  // namespace kl
