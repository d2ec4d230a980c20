#include "index/text_pool.hpp"

#include <sanitizer/asan_interface.h>

#include <new>
#include <vector>

#include "platform/memory.hpp"
#include "platform/mutex.hpp"

namespace tarrow::text_pool {

namespace {

constexpr std::size_t kGrain = 8, kLargest = 256, kPage = 64 * 1024;

struct Class {
    platform::Mutex mutex;
    void* free GUARDED_BY(mutex) = nullptr;  // each free block holds the next one's address
    char* next GUARDED_BY(mutex) = nullptr;  // not handed out yet, up to end
    char* end GUARDED_BY(mutex) = nullptr;
    std::vector<void*> pages GUARDED_BY(mutex);  // never released; kept for leak checkers
};

// Never destroyed: texts held by static objects may be freed at exit.
Class* classes() {
    static Class* all = new Class[kLargest / kGrain];
    return all;
}

std::size_t sizeOf(std::size_t bytes) { return (bytes + kGrain - 1) / kGrain * kGrain; }

}  // namespace

void* allocate(std::size_t bytes) {
    if (bytes > kLargest) return ::operator new(bytes);
    const std::size_t size = sizeOf(bytes);
    Class& c = classes()[size / kGrain - 1];
    platform::MutexLock lock(c.mutex);
    if (void* block = c.free) {
        ASAN_UNPOISON_MEMORY_REGION(block, size);
        c.free = *static_cast<void**>(block);
        return block;
    }
    if (static_cast<std::size_t>(c.end - c.next) < size) {
        void* page = platform::blocks::allocate(kPage);
        try {
            c.pages.push_back(page);
        } catch (...) {
            platform::blocks::release(page, kPage);
            throw;
        }
        c.next = static_cast<char*>(page);
        c.end = c.next + kPage;
    }
    void* block = c.next;
    c.next += size;
    return block;
}

void release(void* block, std::size_t bytes) noexcept {
    if (bytes > kLargest) {
        ::operator delete(block);
        return;
    }
    const std::size_t size = sizeOf(bytes);
    Class& c = classes()[size / kGrain - 1];
    platform::MutexLock lock(c.mutex);
    *static_cast<void**>(block) = c.free;
    c.free = block;
    // A text read after it was freed is still caught.
    ASAN_POISON_MEMORY_REGION(block, size);
}

}  // namespace tarrow::text_pool
