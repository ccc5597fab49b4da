// Memory for large arrays that are read at random (the grouping's token index): placed on
// 2 MiB boundaries and marked for transparent huge pages, so random reads do not miss the
// address translation caches on every access. Small requests are ordinary allocations.
#pragma once

#include <cstddef>
#include <new>

namespace kl {

// Both throw std::bad_alloc as operator new does; release takes the size given to acquire.
void* acquire_large_buffer(std::size_t bytes);
void release_large_buffer(void* p, std::size_t bytes) noexcept;

template <class T>
struct LargeBufferAllocator {
    using value_type = T;
    LargeBufferAllocator() = default;
    template <class U>
    LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(acquire_large_buffer(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { release_large_buffer(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const LargeBufferAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace kl
