#include "demo_support.hpp"

namespace tarrow::drive {

void showMergedTree(const std::string&, const std::vector<SharedGroup::Account>&, const std::vector<DemoAccount>&,
                    Counter&) {
    std::printf("\nmerged tree: the drive index is not built yet\n");
}

}  // namespace tarrow::drive
