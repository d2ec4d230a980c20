/*
 * Runs one test of the current binary in a child process and keeps it in step with the parent over
 * two pipes. The child calls helperReady, which writes a byte and blocks; start waits for that
 * byte and sends one back to let the child go on. After that, wait collects the exit code.
 */
#include "support/shared/helper_process.hpp"

#include <fcntl.h>
#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace tarrow::testing_support {

namespace {

// The helper's ends of the two pipes, beside its standard descriptors.
constexpr int kReadyFd = 3;
constexpr int kGoFd = 4;

}  // namespace

HelperProcess::HelperProcess(const std::string& test, const std::vector<std::string>& environment) {
    std::vector<std::string> envStore = environment;
    // The caller's entries come first, so a lookup that takes the first match prefers them over
    // inherited ones.
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    std::vector<char*> envp;
    // Pointers are taken only once envStore is complete, because growing it could move the
    // strings.
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg0 = "helper";
    std::string arg1 = "--gtest_filter=" + test;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};

    // Close-on-exec, so no other child keeps them open; the helper gets its
    // ends through dup2, which clears the flag.
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(go, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, ready[1], kReadyFd);
    ::posix_spawn_file_actions_adddup2(&actions, go[0], kGoFd);
    pid_t child = -1;
    // If the spawn fails pid_ is not set, and start and wait then report failure.
    if (::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, envp.data()) == 0) pid_ = child;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    ::close(go[0]);
    ready_ = ready[0];
    go_ = go[1];
}

HelperProcess::~HelperProcess() {
    if (ready_ >= 0) ::close(ready_);
    if (go_ >= 0) ::close(go_);  // a helper still waiting reads the end and gives up
    if (pid_ > 0) wait();
}

bool HelperProcess::start() {
    if (pid_ <= 0) return false;
    char byte = 0;
    // The parent has closed its copy of the write end, so a helper that dies early gives end of
    // file here instead of a hang.
    if (::read(ready_, &byte, 1) != 1) return false;
    return ::write(go_, "g", 1) == 1;
}

int HelperProcess::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t waited = 0;
    do waited = ::waitpid(pid_, &status, 0);
    while (waited < 0 && errno == EINTR);
    pid_ = -1;
    if (waited < 0) return -1;
    // A helper killed by signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<std::string> helperReady(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value) return std::nullopt;
    char byte = 0;
    if (::write(kReadyFd, "r", 1) != 1 || ::read(kGoFd, &byte, 1) != 1) std::exit(2);
    return std::string(value);
}

}  // namespace tarrow::testing_support
