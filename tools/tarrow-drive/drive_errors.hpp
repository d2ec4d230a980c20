#pragma once
// How the driver fails: one line on standard error naming what failed and
// why, and an exit code a script can tell apart.
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log.hpp"

namespace tarrow::drive {

enum Exit : int {
    kOk = 0,
    kFailed = 1,     // anything not below
    kUsage = 2,      // the command line is not understood
    kNotFound = 3,   // no such path, item or record
    kNoAccount = 4,  // no container, no account, or the account is not signed in
    kOffline = 5,    // the service cannot be reached
};

struct DriveError : std::runtime_error {
    int exit;
    DriveError(int code, const std::string& why) : std::runtime_error(why), exit(code) {}
};

// What the run saw besides the error: the framework's errors carry only a
// code, so the extension's log lines say what the service answered.
struct FailureContext {
    std::vector<platform::LogLine> said;
    // The account keys of the items the command acted on.
    std::vector<std::string> accounts;
    // Every account key with its label: "o1" -> "o1 (OneDrive)".
    std::map<std::string, std::string> names;
};

// The reason and exit code of any failure the extension or the system reports.
DriveError explain(std::exception_ptr error, const FailureContext& context = {});

}  // namespace tarrow::drive
