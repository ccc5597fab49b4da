#include "platform/large_buffer.h"

#include <sys/mman.h>

#include <cstdlib>

namespace kl {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

void* acquire_large_buffer(std::size_t bytes) {
    if (bytes < kHugePage) return ::operator new(bytes == 0 ? 1 : bytes);
    std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (rounded < bytes) throw std::bad_alloc();
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (!p) throw std::bad_alloc();
    // Advice only: without transparent huge pages the memory is used as it is.
    (void)madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

void release_large_buffer(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes < kHugePage) {
        ::operator delete(p);
    } else {
        std::free(p);
    }
}

}  // namespace kl
