#pragma once
// Memory for the index's short texts, in size classes 8 bytes apart carved
// from 64 KiB pages: a text then costs its length rounded up to 8, where the
// general allocator adds a header and rounds to 16, a third of a short
// text's memory. A freed block serves the next text of its class from its
// page; a page whose texts are all freed goes back to the platform's blocks.
// In a sanitizer build every text is a heap block of its own. Safe on any
// thread.
#include <cstddef>

namespace tarrow::text_pool {

// `bytes` > 0; blocks above the largest class come from operator new.
void* allocate(std::size_t bytes);
// `bytes` as given to allocate.
void release(void* block, std::size_t bytes) noexcept;

}  // namespace tarrow::text_pool
