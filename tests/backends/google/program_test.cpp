// The fake Drive service as a program of its own, as the demo and
// process-level tests start it.
#include <gtest/gtest.h>

#include <unistd.h>

#include "backends/google/google_store.hpp"
#include "fakes/child_process.hpp"

namespace tarrow::testing {
namespace {

using fakes::exitStatus;

// A child that fails to start is recorded as a non-fatal failure and still returned, so callers
// check pid and port before they use them.
fakes::ChildProcess start(std::vector<std::string> args) {
    auto p = fakes::startChild(fakes::builtProgram("fake_google_server"), std::move(args));
    if (!p.error.empty()) ADD_FAILURE() << p.error;
    return p;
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
    // The range is half open: 0 to 1000 covers exactly the 1000 bytes the file was started with.
    EXPECT_EQ(store.read(listed[0].id, ByteRange{0, 1000}).size(), 1000u);

    // Same server and port, but another token than the one it was started with, so the refusal can
    // come from the token alone.
    GoogleStore wrong(GoogleDriveAPI([] { return "other"; }, [] {}, "http://127.0.0.1:" + p.port),
                      GoogleStore::defaultLimits());
    EXPECT_THROW(wrong.latestCursor(), StorageFailure);

    ::close(p.in);
    // Closing the input just above is what lets the child end under --exit-on-eof, so it has to
    // come before the exit status is asked for.
    EXPECT_EQ(exitStatus(p.pid), 0);
}

}  // namespace
}  // namespace tarrow::testing
