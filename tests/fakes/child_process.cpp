#include "fakes/child_process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tarrow::fakes {

std::string builtProgram(const std::string& name) {
    if (const char* buildDir = std::getenv("TARROW_BUILD_DIR")) return std::string(buildDir) + "/tests/" + name;
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

ChildProcess startChild(const std::string& exe, std::vector<std::string> args) {
    ChildProcess p;
    if (!std::filesystem::exists(exe)) {
        p.error = exe + " not found";
        return p;
    }
    args.insert(args.begin(), exe);
    // Built before fork: the child may only make async-signal-safe calls.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Close-on-exec: a child started meanwhile by another test must not
    // inherit this one's pipes and keep its input open.
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        p.error = "pipe";
        return p;
    }
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        p.error = "pipe";
        return p;
    }
    p.pid = ::fork();
    if (p.pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(in[0], STDIN_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::close(in[0]);
        ::close(in[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    if (p.pid < 0) {
        ::close(out[0]);
        ::close(in[1]);
        p.error = "fork";
        return p;
    }
    p.in = in[1];
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') p.port += ch;
    ::close(out[0]);
    return p;
}

int exitStatus(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tarrow::fakes
