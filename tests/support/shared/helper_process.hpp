#pragma once
// A test of this binary run as a second process on the same files, started so
// that both processes begin their work together: the helper test skips itself
// unless its variable is set, and calls `helperReady` before it works.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tarrow::testing_support {

class HelperProcess {
public:
    // Runs the test `test` ("Suite.Name") of this binary with `environment`
    // ("NAME=value" entries) added to ours, its standard output dropped.
    HelperProcess(const std::string& test, const std::vector<std::string>& environment);
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Waits until the helper is ready, then lets it begin; false when it
    // ended or could not be started.
    bool start();
    // Its exit code, 128 + the signal that ended it, or -1.
    int wait();

private:
    pid_t pid_ = -1;
    int ready_ = -1;  // the helper writes one byte here when it is ready
    int go_ = -1;     // and then waits for one byte from here
};

// In the helper: the value of `variable`, or nullopt when this process is not
// a helper. Waits until the test that started it lets it begin.
std::optional<std::string> helperReady(const char* variable);

}  // namespace tarrow::testing_support
