#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/platform/temp_folder.hpp"

namespace process = tarrow::platform::process;
namespace files = tarrow::platform::files;

TEST(Process, Liveness) {
    EXPECT_EQ(process::ownPid(), static_cast<int>(::getpid()));
    EXPECT_TRUE(process::isAlive(process::ownPid()));
    EXPECT_FALSE(process::isAlive(0));
    EXPECT_FALSE(process::isAlive(-1));
    EXPECT_TRUE(process::isAlive(1));  // init: alive even when signalling it is not permitted

    // A child that has exited but is not yet reaped is a zombie: not alive.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    bool zombieSeen = false;
    for (int i = 0; i < 2000 && !zombieSeen; ++i) {
        zombieSeen = !process::isAlive(child);
        if (!zombieSeen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(zombieSeen);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(process::isAlive(child));
}

// The pid is asked once per process: a forked child must not answer with its parent's.
TEST(Process, AForkedChildAnswersItsOwnPid) {
    const int parent = process::ownPid();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(process::ownPid() == static_cast<int>(::getpid()) && process::ownPid() != parent ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(process::ownPid(), parent);
}

TEST(Process, Overrides) {
    process::setPidOverride([] { return 4242; });
    process::setAliveOverride([](int pid) { return pid == 4242; });
    EXPECT_EQ(process::ownPid(), 4242);
    EXPECT_TRUE(process::isAlive(4242));
    EXPECT_FALSE(process::isAlive(static_cast<int>(::getpid())));
    EXPECT_FALSE(process::isAlive(0));
    process::setPidOverride(nullptr);
    process::setAliveOverride(nullptr);
    EXPECT_EQ(process::ownPid(), static_cast<int>(::getpid()));
}

TEST(Process, ExecutablePaths) {
    std::string own = process::ownExecutablePath();
    EXPECT_NE(own.find("test_platform"), std::string::npos) << own;
    EXPECT_EQ(process::executablePath(static_cast<int>(::getpid())), own);
    EXPECT_FALSE(process::executablePath(0));
}

TEST(Process, LaunchDetachedPassesArgumentsWithoutAShell) {
    tarrow::testing::TempFolder folder("tarrow-launch");
    const std::string dir = folder.path;
    // Shell syntax in an argument must reach the program as plain text.
    const std::string name = dir + "/a b;$(echo x)";
    ASSERT_TRUE(process::launchDetached("/usr/bin/touch", {name}));
    bool made = false;
    for (int i = 0; i < 2000 && !made; ++i) {
        made = files::exists(name);
        if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(made);
    EXPECT_FALSE(files::exists(dir + "/a b;x"));
    EXPECT_FALSE(process::launchDetached(dir + "/no-such-program", {}));
}
