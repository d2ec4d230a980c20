#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/memory.hpp"

namespace {

using tarrow::platform::PageBuffer;
namespace blocks = tarrow::platform::blocks;

// Whether the pages of [data, data + size) still belong to the process.
bool mapped(const char* data, std::size_t size) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(data) / page * page;
    std::vector<unsigned char> resident((size + page - 1) / page + 1);
    if (::mincore(reinterpret_cast<void*>(start), size, resident.data()) == 0) return true;
    EXPECT_EQ(errno, ENOMEM);
    return false;
}

TEST(PageBuffer, HoldsZeroedBytesAndGivesItsPagesBackWhenItGoes) {
    for (std::size_t size : {std::size_t(1), std::size_t(4096), std::size_t(5000), std::size_t(4 << 20),
                             std::size_t(3 << 20) + 1}) {
        SCOPED_TRACE(size);
        const char* data = nullptr;
        {
            PageBuffer buffer(size);
            ASSERT_EQ(buffer.size(), size);
            EXPECT_EQ(buffer.view().find_first_not_of('\0'), std::string::npos);
            buffer.data()[size - 1] = 'x';  // writable to its last byte
            data = buffer.data();
            EXPECT_TRUE(mapped(data, size));
        }
        // A heap block would stay with the allocator; these pages leave the process.
        EXPECT_FALSE(mapped(data, size));
    }
    EXPECT_EQ(PageBuffer(0).size(), 0u);
}

TEST(PageBuffer, CopiesAndMovesOwnTheirPagesOnce) {
    const std::string bytes(10000, 'q');
    PageBuffer copy = PageBuffer::copyOf(bytes);
    EXPECT_TRUE(copy.view() == bytes);
    const char* data = copy.data();

    PageBuffer moved(std::move(copy));
    EXPECT_EQ(moved.data(), data);
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_EQ(copy.data(), nullptr);

    PageBuffer other(3);
    other = std::move(moved);  // other's own pages go, moved's stay with it
    EXPECT_EQ(other.data(), data);
    EXPECT_TRUE(other.view() == bytes);
}

// Blocks of every size, from a byte to more than a region, are whole pages
// of their own, writable to their last byte, and counted while held.
TEST(Blocks, AreAlignedApartAndCountedWhileHeld) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t before = blocks::inUse();
    std::vector<std::pair<char*, std::size_t>> held;
    std::size_t counted = 0;
    for (std::size_t size : {std::size_t(1), page, page + 1, std::size_t(200000), std::size_t(3) << 20,
                             std::size_t(40) << 20, std::size_t(64) << 10}) {
        auto* block = static_cast<char*>(blocks::allocate(size));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % page, 0u) << size;
        block[0] = 'a';
        block[size - 1] = 'z';
        held.emplace_back(block, size);
        counted += (size + page - 1) / page * page;
    }
    EXPECT_EQ(blocks::inUse() - before, counted);
    for (std::size_t i = 0; i < held.size(); ++i)
        for (std::size_t j = i + 1; j < held.size(); ++j) {
            const auto& [a, an] = held[i];
            const auto& [b, bn] = held[j];
            EXPECT_TRUE(a + an <= b || b + bn <= a) << an << " and " << bn << " overlap";
        }
    for (const auto& [block, size] : held) blocks::release(block, size);
    EXPECT_EQ(blocks::inUse(), before);
}

// A store dropped and filled again takes the memory it gave back, not new.
TEST(Blocks, AReleasedBlockServesTheNextOfItsSize) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under the address sanitizer every block is a heap block of its own";
#endif
    std::vector<void*> first;
    for (int i = 0; i < 100; ++i) first.push_back(blocks::allocate(150000));
    for (void* b : first) blocks::release(b, 150000);
    std::vector<void*> again;
    for (int i = 0; i < 100; ++i) again.push_back(blocks::allocate(150000));
    std::sort(first.begin(), first.end());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, first);
    for (void* b : again) blocks::release(b, 150000);
}

}  // namespace
