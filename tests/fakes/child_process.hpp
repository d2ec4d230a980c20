#pragma once
// Starts a fake service program as a child process for process-level tests:
// its standard input stays on a pipe the test holds, and the first line of its
// standard output (the port) is read before start returns.
#include <sys/types.h>

#include <string>
#include <vector>

namespace tarrow::fakes {

struct ChildProcess {
    pid_t pid = -1;
    int in = -1;        // the program's standard input
    std::string port;   // the first line it printed, without the newline
    std::string error;  // why it could not be started; empty when it was
};

// The program `name` built with the tests: under $TARROW_BUILD_DIR/tests when
// set (ctest sets it), else next to the running binary.
std::string builtProgram(const std::string& name);

// Starts `exe` with `args` and reads its first line (empty when it printed none).
ChildProcess startChild(const std::string& exe, std::vector<std::string> args);

// Waits for the child: its exit code, 128 + the signal that ended it, or -1.
int exitStatus(pid_t pid);

}  // namespace tarrow::fakes
