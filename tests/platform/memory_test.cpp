#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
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

// Bytes of this process in memory.
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Blocks of every size, from a byte to more than a region, and of every
// alignment asked for, are whole pages of their own, writable to their last
// byte, and counted while held.
TEST(Blocks, AreAlignedApartAndCountedWhileHeld) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t before = blocks::inUse();
    struct Held {
        char* block;
        std::size_t size, align;
    };
    std::vector<Held> held;
    std::size_t counted = 0;
    for (std::size_t align : {std::size_t(0), std::size_t(64) << 10, std::size_t(2) << 20})
        for (std::size_t size : {std::size_t(1), page, page + 1, std::size_t(200000), std::size_t(3) << 20,
                                 std::size_t(40) << 20, std::size_t(64) << 10}) {
            auto* block = static_cast<char*>(blocks::allocate(size, align));
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % std::max(page, align), 0u) << size << " " << align;
            block[0] = 'a';
            block[size - 1] = 'z';
            held.push_back({block, size, align});
            const std::size_t unit = std::max(page, align);
            counted += (size + unit - 1) / unit * unit;
        }
    EXPECT_EQ(blocks::inUse() - before, counted);
    for (std::size_t i = 0; i < held.size(); ++i)
        for (std::size_t j = i + 1; j < held.size(); ++j) {
            const auto& a = held[i];
            const auto& b = held[j];
            EXPECT_TRUE(a.block + a.size <= b.block || b.block + b.size <= a.block)
                << a.size << " and " << b.size << " overlap";
        }
    for (const auto& h : held) blocks::release(h.block, h.size, h.align);
    EXPECT_EQ(blocks::inUse(), before);
}

// A block released while others of its region are held serves the next of
// its size: a store that changes takes the memory it gave back, not new.
TEST(Blocks, AReleasedBlockServesTheNextOfItsSize) {
    if (tarrow::platform::kSanitized) GTEST_SKIP() << "in a sanitizer build every block is a heap block of its own";
    void* pin = blocks::allocate(4096);
    std::vector<void*> first;
    for (int i = 0; i < 100; ++i) first.push_back(blocks::allocate(150000));
    for (void* b : first) blocks::release(b, 150000);
    std::vector<void*> again;
    for (int i = 0; i < 100; ++i) again.push_back(blocks::allocate(150000));
    std::sort(first.begin(), first.end());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, first);
    for (void* b : again) blocks::release(b, 150000);
    blocks::release(pin, 4096);
}

// A big store dropped gives its memory back to the system, and one of
// another block size filled after it takes no more than its own.
TEST(Blocks, ADroppedStoreGivesItsMemoryBack) {
    if (tarrow::platform::kSanitized) GTEST_SKIP() << "in a sanitizer build every block is a heap block of its own";
    constexpr std::size_t kMiB = std::size_t(1) << 20, kStore = 96 * kMiB;
    const std::size_t before = residentBytes();
    for (std::size_t size : {std::size_t(150000), std::size_t(200000), std::size_t(64) << 10}) {
        SCOPED_TRACE(size);
        std::vector<char*> held;
        for (std::size_t filled = 0; filled < kStore; filled += size) {
            auto* block = static_cast<char*>(blocks::allocate(size));
            for (std::size_t at = 0; at < size; at += 4096) block[at] = 'x';
            held.push_back(block);
        }
        EXPECT_LT(residentBytes(), before + kStore + 8 * kMiB);
        for (char* block : held) blocks::release(block, size);
        // One region may stay for the next store, with a huge page of it.
        EXPECT_LT(residentBytes(), before + 4 * kMiB);
        std::size_t stillMapped = 0;
        for (char* block : held) stillMapped += mapped(block, size) ? size : 0;
        EXPECT_LE(stillMapped, 32 * kMiB);
    }
}

TEST(BlocksDeathTest, AMisusedBlockIsCaughtUnderTheAddressSanitizer) {
    if (!tarrow::platform::kAddressSanitizer) GTEST_SKIP() << "only the address sanitizer sees these reads";
    EXPECT_DEATH(
        {
            auto* block = static_cast<volatile char*>(blocks::allocate(100));
            (void)block[4096];
        },
        "heap-buffer-overflow");
    EXPECT_DEATH(
        {
            auto* block = static_cast<volatile char*>(blocks::allocate(100));
            blocks::release(const_cast<char*>(block), 100);
            (void)block[0];
        },
        "heap-use-after-free");
}

}  // namespace
