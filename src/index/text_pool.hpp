#pragma once
// Memory for the index's short texts, in size classes 8 bytes apart carved
// from 64 KiB pages: a text then costs its length rounded up to 8, where the
// general allocator adds a header and rounds to 16, a third of a short
// text's memory. Freed blocks wait in their class for the next text of that
// size; pages are kept for the life of the process. Safe on any thread.
#include <cstddef>

namespace tarrow::text_pool {

// `bytes` > 0; blocks above the largest class come from operator new.
void* allocate(std::size_t bytes);
// `bytes` as given to allocate.
void release(void* block, std::size_t bytes) noexcept;

}  // namespace tarrow::text_pool
