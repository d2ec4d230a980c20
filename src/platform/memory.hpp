#pragma once
// Large blocks of bytes that give their memory back when they go.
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

}  // namespace tarrow::platform
