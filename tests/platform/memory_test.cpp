#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/memory.hpp"

namespace {

using tarrow::platform::PageBuffer;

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

}  // namespace
