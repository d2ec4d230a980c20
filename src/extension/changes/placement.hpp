#pragma once
// The account choice for a new item: pure functions over the candidates.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shared/placement.hpp"
#include "shared/problems_why.hpp"

namespace tarrow::Placement {

// The key of the account that takes a new item, or nothing when none can.
// `preferred` is tried first, in order; then the fitting candidate with the
// most free space; then the first unlimited one that allows size and name.
std::optional<std::string> choose(std::int64_t size, const std::string& name,
                                  const std::vector<std::string>& preferred,
                                  const std::vector<Candidate>& candidates, const std::set<std::string>& excluded);

// Why nothing was chosen, judged over every candidate (excluded ones too).
Problems::Why whyNoRoom(std::int64_t size, const std::string& name, const std::vector<Candidate>& candidates);

}  // namespace tarrow::Placement
