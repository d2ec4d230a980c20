// The fake Drive service as a program of its own, as the demo and
// process-level tests start it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "backends/google/google_store.hpp"

namespace tarrow::testing {
namespace {

struct Program {
    pid_t pid = -1;
    int in = -1;  // the program's standard input
    std::string port;
};

Program start(std::vector<std::string> args) {
    // Built next to this test binary; ctest also names the build folder.
    const char* buildDir = std::getenv("TARROW_BUILD_DIR");
    std::string exe = buildDir ? std::string(buildDir) + "/tests/fake_google_server"
                               : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake_google_server")
                                     .string();
    Program p;
    if (!std::filesystem::exists(exe)) {
        ADD_FAILURE() << "fake_google_server not found at " << exe;
        return p;
    }
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) {
        ADD_FAILURE() << "pipe";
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

TEST(FakeGoogleProgram, ServesTheAppFolderUntilInputCloses) {
    auto p = start({"--token", "secret", "--app-folder", "--file", "a.bin:1000", "--exit-on-eof"});
    ASSERT_GT(p.pid, 0);
    ASSERT_FALSE(p.port.empty());
    GoogleStore store(GoogleDriveAPI([] { return "secret"; }, [] {}, "http://127.0.0.1:" + p.port),
                      GoogleStore::defaultLimits());
    const auto root = store.ensureRoot(std::nullopt);
    auto listed = store.children(root);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "a.bin");
    EXPECT_EQ(listed[0].size, 1000);
    EXPECT_EQ(store.read(listed[0].id, ByteRange{0, 1000}).size(), 1000u);

    GoogleStore wrong(GoogleDriveAPI([] { return "other"; }, [] {}, "http://127.0.0.1:" + p.port),
                      GoogleStore::defaultLimits());
    EXPECT_THROW(wrong.latestCursor(), StorageFailure);

    ::close(p.in);
    EXPECT_EQ(exitStatus(p.pid), 0);
}

}  // namespace
}  // namespace tarrow::testing
