#include <linux/perf_event.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/memory.hpp"

namespace {

using tarrow::platform::PageBuffer;
using tarrow::platform::WarmHeap;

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

// Page faults the calling thread takes in fn, as the processor meets them
// (filling pages on request is not counted); nullopt when the system does
// not let a process count them.
template <class F>
std::optional<long long> faultsIn(F&& fn) {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_PAGE_FAULTS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    const int fd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    if (fd < 0) return std::nullopt;
    fn();
    long long count = 0;
    const bool read = ::read(fd, &count, sizeof count) == sizeof count;
    ::close(fd);
    if (!read) return std::nullopt;
    return count;
}

// Small blocks a fresh thread allocates and writes, with or without warming
// its heap first: the faults they take, and whether the heap holds as much
// in use afterwards as before.
struct SmallBlocks {
    std::optional<long long> faults;
    bool allGiven = false;
};
SmallBlocks allocateSmall(bool warm) {
    SmallBlocks out;
    std::thread([&] {
        constexpr std::size_t kBlocks = 100000, kSize = 200;
        std::free(std::malloc(kSize));  // the thread's own allocator state, made once
        const std::size_t before = mallinfo2().uordblks;
        {
            std::vector<std::unique_ptr<char[]>> blocks(kBlocks);
            std::optional<WarmHeap> warmth;
            if (warm) warmth.emplace(kBlocks * (kSize + 16));
            out.faults = faultsIn([&] {
                for (auto& b : blocks) {
                    b.reset(new char[kSize]);
                    b[0] = b[kSize - 1] = 'x';
                }
            });
        }
        // Give or take the few freed blocks the thread keeps at hand: less
        // than one of the blocks it warms with.
        out.allGiven = mallinfo2().uordblks < before + (32 << 10);
    }).join();
    return out;
}

TEST(WarmHeap, TheThreadsSmallBlocksComeFromPagesAlreadyInPlace) {
    SmallBlocks cold = allocateSmall(false), warm = allocateSmall(true);
    EXPECT_TRUE(cold.allGiven);
    EXPECT_TRUE(warm.allGiven);  // nothing held once it goes
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps blocks apart";
#endif
    if (!cold.faults || !warm.faults) GTEST_SKIP() << "page faults cannot be counted here";
    // About 5,000 pages of fresh memory without it.
    EXPECT_GT(*cold.faults, 2000);
    EXPECT_LT(*warm.faults, *cold.faults / 10);
}

TEST(WarmHeap, LeavesTheBytesAroundItAsTheyWere) {
    // Blocks taken before and after keep what was written into them.
    std::vector<std::string> around;
    for (int i = 0; i < 200; ++i) around.push_back(std::string(100 + i, char('a' + i % 26)));
    for (std::size_t bytes : {std::size_t(0), std::size_t(1), std::size_t(5) << 20}) {
        WarmHeap warm(bytes);
        around.push_back(std::string(300, 'z'));
    }
    for (int i = 0; i < 200; ++i) EXPECT_EQ(around[i], std::string(100 + i, char('a' + i % 26)));
    for (int i = 200; i < 203; ++i) EXPECT_EQ(around[i], std::string(300, 'z'));
}

}  // namespace
