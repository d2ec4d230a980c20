#pragma once
// Large blocks of bytes: buffers that give their memory back when they go,
// and blocks for big stores that fill at once. Also what a sanitizer build
// changes about memory, and hints to the compiler and the cache.
#include <cstddef>
#include <span>
#include <string_view>

// g++ names a sanitizer build with a macro of its own, clang answers
// __has_feature (newer g++ both).
#if defined(__SANITIZE_ADDRESS__)
#define TARROW_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARROW_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TARROW_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARROW_THREAD_SANITIZER 1
#endif
#endif

// A function kept out of line (a rare slow path), or put inline even where
// the compiler would not (a hot path called a few times a field).
#define TARROW_NOINLINE [[gnu::noinline]]
#define TARROW_ALWAYS_INLINE [[gnu::always_inline]]

namespace tarrow::platform {

#if defined(TARROW_ADDRESS_SANITIZER)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(TARROW_THREAD_SANITIZER)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
// A sanitizer build: pools hand out each block from operator new, so the
// sanitizer sees every block as a heap block of its own (redzones around
// it, a freed one kept back from reuse) and none of our reuse.
inline constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;

// Asks for the cache line holding `at` ahead of a read; no effect on what
// the program does.
inline void prefetch(const void* at) { __builtin_prefetch(at); }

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
// block serves the next of its size and alignment from its region; a region
// whose blocks are all released goes back to the system, but for one kept
// (with a huge page of it resident) so a small store that comes and goes
// does not map and fault in memory each time. In a sanitizer build every
// block comes from operator new.
namespace blocks {
// Aligned to `align` (a power of two up to 2 MiB) and at least to a page.
// Throws std::bad_alloc when the memory cannot be had.
void* allocate(std::size_t bytes, std::size_t align = 0);
// `bytes` and `align` as allocated.
void release(void* block, std::size_t bytes, std::size_t align = 0) noexcept;
// Bytes of the blocks handed out and not released.
std::size_t inUse();
}  // namespace blocks

}  // namespace tarrow::platform
