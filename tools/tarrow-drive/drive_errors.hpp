#pragma once
// How the driver fails: one line on standard error naming what failed and
// why, and an exit code a script can tell apart.
#include <exception>
#include <stdexcept>
#include <string>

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

// The reason and exit code of any failure the extension or the system reports.
DriveError explain(std::exception_ptr error);

}  // namespace tarrow::drive
