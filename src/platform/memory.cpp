#include "platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer checks each block as a heap block of its own.
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

struct Pool {
    Mutex mutex;
    char* next GUARDED_BY(mutex) = nullptr;  // not handed out yet, up to end
    char* end GUARDED_BY(mutex) = nullptr;
    std::vector<std::pair<std::size_t, std::vector<void*>>> free GUARDED_BY(mutex);  // by size

    std::vector<void*>& freeOfSize(std::size_t size) REQUIRES(mutex) {
        for (auto& [s, list] : free)
            if (s == size) return list;
        return free.emplace_back(size, std::vector<void*>{}).second;
    }
};

// Never destroyed: stores held by static objects may release at exit.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

}  // namespace

void* allocate(std::size_t bytes) {
    const std::size_t size = roundUp(std::max<std::size_t>(bytes, 1), pageSize());
    if constexpr (!kPooled) {
        void* block = ::operator new(size, std::align_val_t(pageSize()));
        handedOut += size;
        return block;
    }
    Pool& p = pool();
    MutexLock lock(p.mutex);
    auto& list = p.freeOfSize(size);
    void* block;
    if (!list.empty()) {
        block = list.back();
        list.pop_back();
    } else {
        if (static_cast<std::size_t>(p.end - p.next) < size) {
            // The rest of the old region stays unused, and never resident.
            const std::size_t length = roundUp(std::max(size, kRegion), kHugePage);
            p.next = mapOnHugeBorder(length);
            p.end = p.next + length;
        }
        block = p.next;
        p.next += size;
    }
    handedOut += size;
    return block;
}

void release(void* block, std::size_t bytes) noexcept {
    if (!block) return;
    const std::size_t size = roundUp(std::max<std::size_t>(bytes, 1), pageSize());
    handedOut -= size;
    if constexpr (!kPooled) {
        ::operator delete(block, std::align_val_t(pageSize()));
        return;
    }
    Pool& p = pool();
    MutexLock lock(p.mutex);
    try {
        p.freeOfSize(size).push_back(block);
    } catch (const std::bad_alloc&) {
        // Lost to reuse, not to the process: the region stays mapped.
    }
}

std::size_t inUse() { return handedOut.load(); }

}  // namespace blocks

}  // namespace tarrow::platform
