// The task runtime: every task command and every blocking job runs on a thread of its own.
// Thread creation failures come back as error texts, never as an ended process.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "lib/result.h"

namespace kl {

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

}  // namespace kl
