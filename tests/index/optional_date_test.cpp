#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "index/optional_date.hpp"

namespace tarrow {
namespace {

// Records hold dates this way and hand them out as std::optional: every
// value, none and zero among them, must come back as it went in.
TEST(OptionalDate, KeepsEveryDateAndNoneApart) {
    const std::optional<double> cases[] = {std::nullopt, 0.0, -0.0, -1.5, 760000000.25,
                                           std::numeric_limits<double>::infinity(), 1e300};
    for (const auto& c : cases) {
        OptionalDate d(c);
        EXPECT_EQ(d.has_value(), c.has_value());
        EXPECT_EQ(std::optional<double>(d), c);
        EXPECT_TRUE(d == c);
        EXPECT_EQ(d == std::nullopt, !c.has_value());
        for (const auto& other : cases) {
            if (other != c) {
                EXPECT_FALSE(d == OptionalDate(other)) << (c ? *c : -99) << " " << (other ? *other : -99);
            }
        }
    }
    EXPECT_FALSE(OptionalDate(std::nan("")).has_value()) << "no date is NaN";
    EXPECT_THROW(OptionalDate().value(), std::bad_optional_access);
    EXPECT_EQ(OptionalDate().value_or(7), 7);
    OptionalDate d = 3.0;
    d.reset();
    EXPECT_FALSE(d);
}

}  // namespace
}  // namespace tarrow
