#include "shared/problems_why.hpp"

#include <array>

namespace tarrow::Problems {

namespace {
constexpr std::array<std::string_view, 5> kWhyNames = {"full", "tooBig", "nameRefused", "signIn", "unreachable"};
}

std::string_view whyName(Why why) {
    auto i = static_cast<std::size_t>(why);
    return i < kWhyNames.size() ? kWhyNames[i] : std::string_view("unreachable");
}

std::optional<Why> whyFromName(std::string_view name) {
    for (std::size_t i = 0; i < kWhyNames.size(); ++i)
        if (kWhyNames[i] == name) return static_cast<Why>(i);
    return std::nullopt;
}

}  // namespace tarrow::Problems
