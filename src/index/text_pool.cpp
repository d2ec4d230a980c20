#include "index/text_pool.hpp"

#include <cstdint>
#include <new>

#include "platform/memory.hpp"
#include "platform/mutex.hpp"

namespace tarrow::text_pool {

namespace {

constexpr std::size_t kGrain = 8, kLargest = 256, kPage = 64 * 1024;

// A page of one class's blocks. Pages are aligned to their size, so a block
// finds its page's header, at the page's start, from its own address.
struct Page {
    Page* prev = nullptr;  // in its class's list of pages with room
    Page* next = nullptr;
    bool listed = false;
    std::uint32_t live = 0;  // blocks handed out and not released
    void* free = nullptr;    // each released block holds the next one's address
    char* unused;            // never handed out, up to the page's end

    explicit Page(char* first) : unused(first) {}
    char* end() { return reinterpret_cast<char*>(this) + kPage; }
};

constexpr std::size_t kHeader = (sizeof(Page) + kGrain - 1) / kGrain * kGrain;

struct Class {
    platform::Mutex mutex;
    Page* room GUARDED_BY(mutex) = nullptr;  // pages with a released or unused block

    void list(Page* p) REQUIRES(mutex) {
        p->prev = nullptr;
        p->next = room;
        if (room) room->prev = p;
        room = p;
        p->listed = true;
    }
    void unlist(Page* p) REQUIRES(mutex) {
        (p->prev ? p->prev->next : room) = p->next;
        if (p->next) p->next->prev = p->prev;
        p->listed = false;
    }
};

// Never destroyed: texts held by static objects may be freed at exit.
Class* classes() {
    static Class* all = new Class[kLargest / kGrain];
    return all;
}

std::size_t sizeOf(std::size_t bytes) { return (bytes + kGrain - 1) / kGrain * kGrain; }

}  // namespace

void* allocate(std::size_t bytes) {
    if (platform::kSanitized || bytes > kLargest) return ::operator new(bytes);
    const std::size_t size = sizeOf(bytes);
    Class& c = classes()[size / kGrain - 1];
    platform::MutexLock lock(c.mutex);
    Page* p = c.room;
    if (!p) {
        auto* at = static_cast<char*>(platform::blocks::allocate(kPage, kPage));
        p = new (at) Page(at + kHeader);
        c.list(p);
    }
    void* block;
    if (p->free) {
        block = p->free;
        p->free = *static_cast<void**>(block);
    } else {
        block = p->unused;
        p->unused += size;
    }
    ++p->live;
    if (!p->free && static_cast<std::size_t>(p->end() - p->unused) < size) c.unlist(p);
    return block;
}

void release(void* block, std::size_t bytes) noexcept {
    if (platform::kSanitized || bytes > kLargest) {
        ::operator delete(block);
        return;
    }
    const std::size_t size = sizeOf(bytes);
    Class& c = classes()[size / kGrain - 1];
    auto* p = reinterpret_cast<Page*>(reinterpret_cast<std::uintptr_t>(block) & ~(kPage - 1));
    platform::MutexLock lock(c.mutex);
    if (--p->live == 0) {
        if (p->listed) c.unlist(p);
        p->~Page();
        platform::blocks::release(p, kPage, kPage);
        return;
    }
    *static_cast<void**>(block) = p->free;
    p->free = block;
    if (!p->listed) c.list(p);
}

}  // namespace tarrow::text_pool
