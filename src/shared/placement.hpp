#pragma once
// Records of the account choice for a new item.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "shared/problems_why.hpp"
#include "shared/records.hpp"

namespace tarrow::Placement {

// One account offered for a new item.
struct Candidate {
    std::string key;
    std::optional<std::int64_t> free;  // as the host application reported it
    StorageLimits limits;
    bool noLimit = false;  // may take an item even when nobody has room by free space
};

// Thrown when no account can take a new item.
struct NoRoom : std::exception {
    Problems::Why why = Problems::Why::full;
    explicit NoRoom(Problems::Why w) : why(w) {}
    const char* what() const noexcept override { return "no account has room"; }
    friend bool operator==(const NoRoom& a, const NoRoom& b) { return a.why == b.why; }
};

}  // namespace tarrow::Placement
