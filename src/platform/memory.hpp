#pragma once
// Large blocks of bytes: buffers that give their memory back when they go,
// and blocks for big stores that fill at once.
#include <cstddef>
#include <span>
#include <string_view>

namespace tarrow::platform {

// Zero-filled bytes on pages of their own, unmapped when the buffer goes.
// A freed heap block of this size would stay resident in the allocator's
// per-thread pools, usable again only by threads of that pool, so a cache
// that drops its oldest blocks would not shrink.
class PageBuffer {
public:
    // Throws std::bad_alloc when the pages cannot be had.
    explicit PageBuffer(std::size_t size);
    static PageBuffer copyOf(std::string_view bytes);
    ~PageBuffer();
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    char* data() { return data_; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<char> span() { return {data_, size_}; }
    std::string_view view() const { return {data_, size_}; }

private:
    void release() noexcept;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
};

// Blocks for stores that fill many at once and live long (an index's record
// chunks and text pages). They are carved from regions on huge-page borders
// that the kernel is asked to back with huge pages, so filling a million
// records costs a fault per 2 MiB instead of one per 4 KiB page. A released
// block is kept for the next of its size; regions are never given back.
namespace blocks {
// Page-aligned. Throws std::bad_alloc when the memory cannot be had.
void* allocate(std::size_t bytes);
// `bytes` as allocated.
void release(void* block, std::size_t bytes) noexcept;
// Bytes of the blocks handed out and not released.
std::size_t inUse();
}  // namespace blocks

}  // namespace tarrow::platform
