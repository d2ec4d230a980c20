#pragma once
// Why an item could not be sent; kept apart from the problems list so the
// account choice can name a reason without pulling in the list's file code.
#include <optional>
#include <string>
#include <string_view>

namespace tarrow::Problems {

// Text value of each case is its name (the JSON value of `why`).
enum class Why { full, tooBig, nameRefused, signIn, unreachable };

std::string_view whyName(Why why);
std::optional<Why> whyFromName(std::string_view name);

}  // namespace tarrow::Problems
