#pragma once
// Process identity and control.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarrow::platform::process {

int ownPid();
// The CPUs this process may run on (affinity mask and cgroup CPU quota), at least 1.
std::size_t usableCpus();
// kill(pid, 0): EPERM counts as alive; pid <= 0 and zombies are not alive.
bool isAlive(int pid);
// Target of /proc/self/exe.
std::string ownExecutablePath();
// Target of /proc/<pid>/exe; nullopt when unknown.
std::optional<std::string> executablePath(int pid);
// A user-space process running as our effective user (not a kernel thread).
bool isOwnUsersProcess(int pid);
// Starts `path` with `args` detached (double fork, setsid, stdio on /dev/null,
// working folder "/"), without a shell; waits only for the launcher step. False
// when it could not start.
bool launchDetached(const std::string& path, const std::vector<std::string>& args);

// Tests replace the pid and liveness answers; nullptr restores the real ones.
void setPidOverride(std::function<int()> f);
void setAliveOverride(std::function<bool(int)> f);

}  // namespace tarrow::platform::process
