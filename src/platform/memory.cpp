#include "platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "platform/mutex.hpp"

namespace tarrow::platform {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// `length` bytes (whole pages) from a huge-page border, which the kernel is
// asked to back with huge pages.
char* mapOnHugeBorder(std::size_t length) {
    const std::size_t slack = kHugePage - pageSize();
    void* map = ::mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::bad_alloc();
    auto* start = static_cast<char*>(map);
    auto* aligned = reinterpret_cast<char*>(roundUp(reinterpret_cast<std::uintptr_t>(start), kHugePage));
    if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    const std::size_t tail = slack - static_cast<std::size_t>(aligned - start);
    if (tail > 0) ::munmap(aligned + length, tail);
#ifdef MADV_HUGEPAGE
    (void)::madvise(aligned, length, MADV_HUGEPAGE);
#endif
    return aligned;
}

}  // namespace

PageBuffer::PageBuffer(std::size_t size) : size_(size) {
    if (size == 0) return;
    const std::size_t length = roundUp(size, pageSize());
    // Large buffers start on a huge-page border, so the kernel may back them
    // with a few huge pages instead of faulting in a thousand small ones.
    char* start;
    if (length >= kHugePage) {
        start = mapOnHugeBorder(length);
#ifdef MADV_POPULATE_WRITE
        // One call instead of a fault per page; older kernels refuse it and
        // fault the pages in as they are written.
        (void)::madvise(start, length, MADV_POPULATE_WRITE);
#endif
    } else {
        void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) throw std::bad_alloc();
        start = static_cast<char*>(map);
    }
    data_ = start;
    mapped_ = length;
}

PageBuffer PageBuffer::copyOf(std::string_view bytes) {
    PageBuffer buffer(bytes.size());
    if (!bytes.empty()) std::memcpy(buffer.data_, bytes.data(), bytes.size());
    return buffer;
}

PageBuffer::~PageBuffer() { release(); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

void PageBuffer::release() noexcept {
    if (data_) ::munmap(data_, mapped_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
}

namespace blocks {

namespace {

// Regions are reserved this large; what is not written is never resident.
constexpr std::size_t kRegion = 16 * kHugePage;

std::atomic<std::size_t> handedOut{0};

// Blocks of one alignment, handed out from the region's start on.
struct Region {
    std::size_t length = 0;
    std::size_t align = 0;
    char* next = nullptr;  // not handed out yet, up to the end
    std::size_t live = 0;  // bytes handed out and not released
    std::vector<std::pair<std::size_t, std::vector<void*>>> free;  // released, by size

    std::vector<void*>* freeOfSize(std::size_t size) {
        for (auto& [s, list] : free)
            if (s == size) return &list;
        return nullptr;
    }
};

struct Pool {
    Mutex mutex;
    std::map<char*, Region> regions GUARDED_BY(mutex);  // by start
    // A region of no blocks kept for the next: a small store that comes and
    // goes would otherwise map and fault in a region each time.
    char* spare GUARDED_BY(mutex) = nullptr;

    void* take(std::size_t size, std::size_t align) REQUIRES(mutex) {
        for (auto& [start, r] : regions)
            if (r.align == align)
                if (auto* list = r.freeOfSize(size); list && !list->empty()) {
                    void* block = list->back();
                    list->pop_back();
                    r.live += size;
                    return block;
                }
        // Fill the regions in use before the spare, which may go back; the
        // spare holds no block, so it takes any alignment.
        Region* room = nullptr;
        for (auto& [start, r] : regions) {
            if (start == spare) continue;
            if (r.align == align && static_cast<std::size_t>(start + r.length - r.next) >= size) room = &r;
        }
        if (!room && spare && size <= kRegion) {
            room = &regions.at(spare);
            room->align = align;
            spare = nullptr;
        }
        if (!room) {
            const std::size_t length = roundUp(std::max(size, kRegion), kHugePage);
            char* start = mapOnHugeBorder(length);
            try {
                room = &regions.try_emplace(start).first->second;
            } catch (...) {
                ::munmap(start, length);
                throw;
            }
            room->length = length;
            room->align = align;
            room->next = start;
        }
        void* block = room->next;
        room->next += size;
        room->live += size;
        return block;
    }

    void give(void* block, std::size_t size) REQUIRES(mutex) {
        auto it = std::prev(regions.upper_bound(static_cast<char*>(block)));
        Region& r = it->second;
        if ((r.live -= size) > 0) {
            try {
                if (auto* list = r.freeOfSize(size)) list->push_back(block);
                else r.free.emplace_back(size, std::vector<void*>{block});
            } catch (const std::bad_alloc&) {
                // Lost to reuse until the region's other blocks go.
            }
            return;
        }
        char* start = it->first;
        if (!spare && r.length == kRegion) {
            // Kept with one huge page resident; the rest goes back.
            const auto used = static_cast<std::size_t>(r.next - start);
            if (used > kHugePage) (void)::madvise(start + kHugePage, used - kHugePage, MADV_DONTNEED);
            r.next = start;
            r.free.clear();
            spare = start;
            return;
        }
        ::munmap(start, r.length);
        regions.erase(it);
    }
};

// Never destroyed: stores held by static objects may release at exit.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

std::size_t alignOf(std::size_t align) { return std::max(align, pageSize()); }
std::size_t sizeOf(std::size_t bytes, std::size_t align) { return roundUp(std::max<std::size_t>(bytes, 1), align); }

}  // namespace

void* allocate(std::size_t bytes, std::size_t align) {
    align = alignOf(align);
    const std::size_t size = sizeOf(bytes, align);
    void* block;
    if constexpr (kSanitized) {
        block = ::operator new(size, std::align_val_t(align));
    } else {
        Pool& p = pool();
        MutexLock lock(p.mutex);
        block = p.take(size, align);
    }
    handedOut += size;
    return block;
}

void release(void* block, std::size_t bytes, std::size_t align) noexcept {
    if (!block) return;
    align = alignOf(align);
    const std::size_t size = sizeOf(bytes, align);
    handedOut -= size;
    if constexpr (kSanitized) {
        ::operator delete(block, std::align_val_t(align));
    } else {
        Pool& p = pool();
        MutexLock lock(p.mutex);
        p.give(block, size);
    }
}

std::size_t inUse() { return handedOut.load(); }

}  // namespace blocks

}  // namespace tarrow::platform
