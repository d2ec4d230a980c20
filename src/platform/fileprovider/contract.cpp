#include "platform/fileprovider/contract.hpp"

#include <cstdio>
#include <cstdlib>

namespace tarrow::platform::fileprovider {

ContractViolation Contract::violation(const std::string& message) {
    {
        MutexLock g(mutex_);
        violations_.push_back(message);
    }
    if (reporter_) {
        reporter_(message);
    } else {
        std::fprintf(stderr, "file provider contract broken: %s\n", message.c_str());
        std::abort();
    }
    return ContractViolation(message);
}

std::vector<std::string> Contract::violations() const {
    MutexLock g(mutex_);
    return violations_;
}

}  // namespace tarrow::platform::fileprovider
