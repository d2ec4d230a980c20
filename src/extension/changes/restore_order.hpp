#pragma once
// Which Recently Deleted records a restore request puts back, and in what order.
#include <string>
#include <vector>

#include "shared/shared_group.hpp"

namespace tarrow {

// The requested records with the deleted folders their parts were in (and
// those folders' own, and so on), every folder before the items that go into
// it, shallowest path first among the rest. Ids without a record are
// left out; each id comes once.
std::vector<std::string> restoreOrder(const std::vector<std::string>& requested,
                                      const std::vector<SharedGroup::Deleted>& records);

}  // namespace tarrow
