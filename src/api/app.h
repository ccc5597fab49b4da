// The application handle given to the set-up hook and to commands: shared state
// registered by type, event emission, and the request to end the event loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace kl {

// Where events go: the web views under the window, standard output under kl-invoke.
class EventSink {
public:
    virtual ~EventSink() = default;
    // payload_json is one compact JSON value. Returns false when nothing could take it.
    virtual bool emit(std::string_view event, std::string payload_json) = 0;
};

// The event loop of whoever hosts the core.
class EventLoop {
public:
    virtual ~EventLoop() = default;
    // Posts a request to end the loop with this exit code; never waits for the loop.
    // False when the request could not be delivered.
    virtual bool request_exit(int code) = 0;
    // Closes every window and ends the process with this code, from any thread.
    [[noreturn]] virtual void close_windows_and_exit(int code) = 0;
};

// Shared states registered by type at set-up. States live until the process ends:
// detached threads may still use them while the process exits, so they are never destroyed.
class StateRegistry {
public:
    template <class T>
    void manage(T* state) {
        std::lock_guard lock(mutex_);
        states_[std::type_index(typeid(T))] = state;
    }
    template <class T>
    T* get() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : static_cast<T*>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, void*> states_;
};

struct AppHandle {
    EventSink* events = nullptr;
    EventLoop* loop = nullptr;
    StateRegistry states;

    bool emit(std::string_view event, std::string payload_json) const {
        return events && events->emit(event, std::move(payload_json));
    }
};

}  // namespace kl
