#include "extension/changes/placement.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarrow {
namespace {

using Placement::Candidate;
using Why = Problems::Why;

constexpr std::int64_t GiB = 1'073'741'824;
constexpr std::int64_t TiB = 1024 * GiB;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

Candidate cand(std::string key, std::optional<std::int64_t> free, std::int64_t maxFile = 250 * GiB,
               bool noLimit = false) {
    Candidate c;
    c.key = std::move(key);
    c.free = free;
    c.limits.maxFileSize = maxFile;
    c.noLimit = noLimit;
    return c;
}

Candidate refusing(std::string key, std::optional<std::int64_t> free = std::nullopt,
                   std::int64_t maxFile = 250 * GiB) {
    Candidate c = cand(std::move(key), free, maxFile);
    c.limits.refusesName = [](const std::string& name) { return name.find(':') != std::string::npos; };
    return c;
}

Candidate unlimited(std::string key, std::optional<std::int64_t> free, std::int64_t maxFile = 5 * TiB) {
    return cand(std::move(key), free, maxFile, true);
}

struct ChooseCase {
    const char* what;
    std::int64_t size;
    std::string name;
    std::vector<std::string> preferred;
    std::vector<Candidate> candidates;
    std::set<std::string> excluded;
    std::optional<std::string> chosen;
};

TEST(Choose, Table) {
    const std::vector<ChooseCase> cases = {
        {"no candidates", 1, "a", {}, {}, {}, std::nullopt},
        {"the only account refuses the name", 1, "a:b", {}, {refusing("g")}, {}, std::nullopt},
        {"too big everywhere", 300 * GiB, "a", {}, {cand("g", {}), cand("o", {})}, {}, std::nullopt},
        {"first fitting preferred wins over more free", 1, "a", {"o", "c"},
         {cand("g", 9 * TiB), cand("o", 2 * GiB), cand("c", 3 * GiB)}, {}, "o"},
        {"a preferred account without room is passed over", 1, "a", {"o", "c"},
         {cand("g", 9 * TiB), cand("o", GiB), cand("c", 3 * GiB)}, {}, "c"},
        {"an excluded preferred account is passed over", 1, "a", {"o", "c"},
         {cand("g", 9 * TiB), cand("o", 9 * TiB), cand("c", 3 * GiB)}, {"o"}, "c"},
        {"preferred keys match exactly", 1, "a", {"O"}, {cand("g", 9 * TiB), cand("o", 10 * TiB)}, {}, "o"},
        {"most free", 1, "a", {}, {cand("g", 5 * GiB), cand("o", 7 * GiB), cand("c", 6 * GiB)}, {}, "o"},
        {"absent free beats 5 TiB", 1, "a", {}, {cand("g", 5 * TiB), cand("o", {})}, {}, "o"},
        {"tie on free: earlier", 1, "a", {}, {cand("g", 5 * GiB), cand("o", 5 * GiB)}, {}, "g"},
        {"tie on absent free: earlier", 1, "a", {}, {cand("g", {}), cand("o", {})}, {}, "g"},
        {"below 50 GiB: size plus 1 GiB fits", 10, "a", {}, {cand("g", 10 + GiB)}, {}, "g"},
        {"below 50 GiB: one byte less does not", 10, "a", {}, {cand("g", 9 + GiB)}, {}, std::nullopt},
        {"at 50 GiB the reserve is 1 GiB", 49 * GiB, "a", {}, {cand("g", 50 * GiB)}, {}, "g"},
        {"at 50 GiB one byte more does not fit", 49 * GiB + 1, "a", {}, {cand("g", 50 * GiB)}, {}, std::nullopt},
        {"100 GiB free keeps 2 GiB: 98 GiB fits", 98 * GiB, "a", {}, {cand("g", 100 * GiB)}, {}, "g"},
        {"100 GiB free keeps 2 GiB: one byte more does not", 98 * GiB + 1, "a", {}, {cand("g", 100 * GiB)}, {},
         std::nullopt},
        {"negative free never fits", 0, "a", {}, {cand("g", -5)}, {}, std::nullopt},
        {"the smallest free does not wrap into room", 1, "a", {}, {cand("g", kMin)}, {}, std::nullopt},
        {"nearly the smallest free does not wrap either", 1, "a", {}, {cand("g", kMin + GiB - 1)}, {}, std::nullopt},
        {"the largest free fits", 100 * GiB, "a", {}, {cand("g", kMax)}, {}, "g"},
        {"a refused name skips that account", 1, "a:b", {"g"}, {refusing("g", {}), cand("o", 2 * GiB)}, {}, "o"},
        {"an excluded account is never chosen", 1, "a", {}, {cand("g", {}), cand("o", 2 * GiB)}, {"g"}, "o"},
        {"only an excluded account fits", 1, "a", {}, {cand("g", {}), cand("o", 0)}, {"g"}, std::nullopt},
        {"unlimited account taken when nothing fits", 5 * GiB, "a", {},
         {cand("g", GiB), unlimited("c", 0), unlimited("d", 0)}, {}, "c"},
        {"unlimited account with little free waits its turn", GiB, "a", {},
         {unlimited("c", 0), cand("g", 4 * GiB)}, {}, "g"},
        {"unlimited account excluded", 5 * GiB, "a", {}, {cand("g", GiB), unlimited("c", 0)}, {"c"}, std::nullopt},
        {"unlimited account too small for the file", 6 * TiB, "a", {}, {unlimited("c", {})}, {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Placement::choose(c.size, c.name, c.preferred, c.candidates, c.excluded), c.chosen) << c.what;
}

TEST(Choose, AnUnlimitedAccountRefusingTheNameIsNotTaken) {
    Candidate c = unlimited("c", 0);
    c.limits.refusesName = [](const std::string&) { return true; };
    EXPECT_EQ(Placement::choose(1, "a", {}, {cand("g", 0), c}, {}), std::nullopt);
}

TEST(Choose, TheNameIsNotAskedOfAnAccountTooSmallForTheFile) {
    Candidate small = cand("g", {}, 10);
    small.limits.refusesName = [](const std::string&) {
        ADD_FAILURE() << "name asked of an account too small for the file";
        return false;
    };
    EXPECT_EQ(Placement::choose(11, "a", {}, {small, cand("o", {})}, {}), "o");
}

TEST(WhyNoRoom, Table) {
    struct Case {
        const char* what;
        std::int64_t size;
        std::string name;
        std::vector<Candidate> candidates;
        Why why;
    };
    const std::vector<Case> cases = {
        {"no candidates", 1, "a", {}, Why::full},
        {"the only account refuses the name", 1, "a:b", {refusing("g")}, Why::nameRefused},
        {"every account refuses the name", 1, "a:b", {refusing("g"), refusing("o")}, Why::nameRefused},
        {"300 GiB against two 250 GiB accounts", 300 * GiB, "a", {cand("g", {}), cand("o", {})}, Why::tooBig},
        {"one refuses, the other is too small", 300 * GiB, "a:b", {refusing("g", {}, 5 * TiB), cand("o", {})},
         Why::tooBig},
        {"size and name allowed but no room", 5 * GiB, "a", {cand("g", 0), cand("o", -1)}, Why::full},
        {"unlimited plays no part", 300 * GiB, "a", {unlimited("c", {}, GiB)}, Why::tooBig},
        {"an account that would take it gives full", 1, "a", {cand("g", {})}, Why::full},
    };
    for (const auto& c : cases) EXPECT_EQ(Placement::whyNoRoom(c.size, c.name, c.candidates), c.why) << c.what;
}

}  // namespace
}  // namespace tarrow
