#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "index/text_pool.hpp"
#include "platform/memory.hpp"

namespace tarrow {
namespace {

// Blocks of every size, pooled or not, handed out and given back on four
// threads at once: no block is handed out twice while held, so what each
// thread wrote is still there when it gives the block back.
TEST(TextPool, BlocksHeldOnManyThreadsNeverOverlap) {
    auto work = [](unsigned seed) {
        std::mt19937 rng(seed);
        std::vector<std::pair<unsigned char*, std::size_t>> held;
        auto check = [&](const std::pair<unsigned char*, std::size_t>& b) {
            for (std::size_t i = 0; i < b.second; ++i)
                if (b.first[i] != static_cast<unsigned char>(seed + b.second + i)) return false;
            return true;
        };
        bool intact = true;
        for (int step = 0; step < 20000; ++step) {
            if (held.size() < 200 && (held.empty() || rng() % 3)) {
                const std::size_t sizes[] = {1, 7, 8, 9, 16, 17, 100, 255, 256, 257, 1000};
                const std::size_t n = sizes[rng() % std::size(sizes)];
                auto* p = static_cast<unsigned char*>(text_pool::allocate(n));
                for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(seed + n + i);
                held.emplace_back(p, n);
            } else {
                const std::size_t at = rng() % held.size();
                intact = intact && check(held[at]);
                text_pool::release(held[at].first, held[at].second);
                held[at] = held.back();
                held.pop_back();
            }
        }
        for (const auto& b : held) {
            intact = intact && check(b);
            text_pool::release(b.first, b.second);
        }
        return intact;
    };
    bool ok[4] = {};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) threads.emplace_back([&, t] { ok[t] = work(t * 77 + 1); });
    for (auto& t : threads) t.join();
    for (bool o : ok) EXPECT_TRUE(o);
}

// Texts of every class freed in any order give their pages back: a state
// dropped leaves none of its texts' memory with the pool.
TEST(TextPool, PagesOfFreedTextsGoBack) {
    const std::size_t before = platform::blocks::inUse();
    std::mt19937 rng(7);
    std::vector<std::pair<void*, std::size_t>> held;
    for (int i = 0; i < 200000; ++i) {
        const std::size_t n = 1 + rng() % 256;
        held.emplace_back(text_pool::allocate(n), n);
    }
    std::shuffle(held.begin(), held.end(), rng);
    // Half freed: the rest still hold what was written to them.
    for (std::size_t i = 0; i < held.size(); ++i) std::memset(held[i].first, int(i & 0x7f), held[i].second);
    for (std::size_t i = 0; i < held.size(); i += 2) text_pool::release(held[i].first, held[i].second);
    bool intact = true;
    for (std::size_t i = 1; i < held.size(); i += 2)
        for (std::size_t b = 0; b < held[i].second; ++b)
            intact = intact && static_cast<unsigned char*>(held[i].first)[b] == (i & 0x7f);
    EXPECT_TRUE(intact);
    for (std::size_t i = 1; i < held.size(); i += 2) text_pool::release(held[i].first, held[i].second);
    EXPECT_EQ(platform::blocks::inUse(), before);
}

// Under the address sanitizer each text is a heap block of its own: a read
// past its end, or of it once freed and another text of its size was made,
// is reported.
TEST(TextPoolDeathTest, MisreadTextsAreCaughtUnderTheAddressSanitizer) {
    if (!platform::kAddressSanitizer) GTEST_SKIP() << "only the address sanitizer sees these reads";
    EXPECT_DEATH(
        {
            auto* text = static_cast<volatile char*>(text_pool::allocate(10));
            (void)text[30];
        },
        "heap-buffer-overflow");
    EXPECT_DEATH(
        {
            void* neighbour = text_pool::allocate(10);
            auto* text = static_cast<volatile char*>(text_pool::allocate(10));
            text[0] = 'a';
            text_pool::release(const_cast<char*>(text), 10);
            auto* other = static_cast<char*>(text_pool::allocate(10));
            other[0] = 'b';
            (void)text[0];
            text_pool::release(neighbour, 10);
        },
        "heap-use-after-free");
}

}  // namespace
}  // namespace tarrow
