#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "index/text_pool.hpp"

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

}  // namespace
}  // namespace tarrow
