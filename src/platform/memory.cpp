#include "platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace tarrow::platform {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

PageBuffer::PageBuffer(std::size_t size) : size_(size) {
    if (size == 0) return;
    const std::size_t length = roundUp(size, pageSize());
    // Large buffers start on a huge-page border, so the kernel may back them
    // with a few huge pages instead of faulting in a thousand small ones.
    const bool huge = length >= kHugePage;
    const std::size_t slack = huge ? kHugePage - pageSize() : 0;
    void* map = ::mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::bad_alloc();
    auto* start = static_cast<char*>(map);
    if (huge) {
        auto* aligned = reinterpret_cast<char*>(roundUp(reinterpret_cast<std::uintptr_t>(start), kHugePage));
        if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
        const std::size_t tail = slack - static_cast<std::size_t>(aligned - start);
        if (tail > 0) ::munmap(aligned + length, tail);
        start = aligned;
#ifdef MADV_HUGEPAGE
        (void)::madvise(start, length, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
        // One call instead of a fault per page; older kernels refuse it and
        // fault the pages in as they are written.
        (void)::madvise(start, length, MADV_POPULATE_WRITE);
#endif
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

}  // namespace tarrow::platform
