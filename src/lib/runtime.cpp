/*
 * Turns thread creation failures into error results: start_thread catches the std::system_error
 * that the std::thread constructor throws, and spawn_detached builds on it and detaches the thread
 * on success.
 */
#include "lib/runtime.h"

#include <system_error>

namespace kl {

Result<std::thread> start_thread(std::function<void()> fn) {
    try {
        return std::thread(std::move(fn));
    } catch (const std::system_error& e) {
        return make_error(std::string("failed to start a thread: ") + e.what());
    }
}

Status spawn_detached(std::function<void()> fn) {
    auto t = start_thread(std::move(fn));
    if (!t) return std::move(t).take_error();
    t->detach();
    return {};
}

}  // namespace kl
