// tarrow_mcp as a process at the edges of its resources: threads that cannot
// be made, lines far larger than any message, and processes it may not look at.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/memory.hpp"
#include "support/bridge/bridge_support.hpp"

namespace tarrow::mcp::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t(1) << 20;

std::string requestWithIdText(const std::string& id, const std::string& method, const json& params = nullptr) {
    json r = {{"jsonrpc", "2.0"}, {"id", json::parse(id)}, {"method", method}};
    if (!params.is_null()) r["params"] = params;
    return r.dump();
}

// Peak resident memory of a process so far, in bytes.
std::size_t peakResident(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

class LimitsProcess : public ::testing::Test {
protected:
    void SetUp() override {
        bundle = std::make_unique<Bundle>(dir.path());
        bundle->writeInfoPlist({{"CFBundleIdentifier", kSupport}, {"CFBundleShortVersionString", "4.2"}});
        env = bundle->environment();
    }
    std::unique_ptr<Child> startBridge() {
        return std::make_unique<Child>(bundle->bridge, std::vector<std::string>{bundle->bridge}, env);
    }
    std::unique_ptr<Child> openHost() {
        bundle->installFakeHost();
        env["FAKE_MCP_HOST_API_FILE"] = bundle->apiFile(kSupport);
        auto host = std::make_unique<Child>(bundle->hostExe, std::vector<std::string>{bundle->hostExe}, env);
        EXPECT_TRUE(waitForHostPid(bundle->apiFile(kSupport), kPatience).has_value());
        return host;
    }

    TempDir dir;
    std::unique_ptr<Bundle> bundle;
    std::map<std::string, std::string> env;
};

// Lines waiting on a host that never comes up each hold a thread: more of them
// than the user may have threads must cost no line its answer.
TEST_F(LimitsProcess, RunningOutOfThreadsLosesNoLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the bridge as another user with a thread limit: needs root";
    constexpr int kUser = 54321;  // no other process runs as this user
    bundle->setAIAppsEnabled(kSupport, true);
    // A host that starts, says so and ends without ever opening its API: every line waits for it.
    const std::string started = dir / "host-started";
    writeWhole(bundle->hostExe, "#!/bin/sh\n: > '" + started + "'\n");
    ::chmod(bundle->hostExe.c_str(), 0755);
    ::chmod(dir.path().c_str(), 0755);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown(dir.path().c_str(), kUser, kUser), 0);

    const std::vector<std::string> argv = {"prlimit",           "--nproc=40:40",     "setpriv",
                                           "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
                                           "--clear-groups",    bundle->bridge};
    Child bridge("/usr/bin/prlimit", argv, env);
    // The first line starts the host before the others take every thread the
    // user may have: with none left, not even the start could be made.
    bridge.send(requestWithIdText("1", "tools/call") + "\n");
    ASSERT_TRUE(waitForFile(started, kPatience)) << bridge.errorOutput();
    std::string lines;
    for (int i = 1; i < 300; ++i) lines += requestWithIdText(std::to_string(i + 1), "tools/call") + "\n";
    bridge.send(lines);
    bridge.send(requestWithIdText("\"last\"", "ping") + "\n");
    EXPECT_EQ(bridge.readLine(kPatience), R"({"jsonrpc":"2.0","id":"last","result":{}})");
    EXPECT_EQ(bridge.waitExit(0.5), std::nullopt) << bridge.errorOutput();
    EXPECT_TRUE(bridge.errorSays("[tarrow-mcp] couldn't start a thread; lines wait for a free one.\n"));
    bridge.kill();
}

// A relayed line costs a small multiple of its size, never a parsed document of it.
TEST_F(LimitsProcess, ALongLineCostsASmallMultipleOfItsSize) {
    if (tarrow::platform::kAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer's allocator holds freed memory back: peak sizes say nothing there";
    auto host = openHost();
    auto bridge = startBridge();
    bridge->send(requestWithIdText("1", "ping") + "\n");
    ASSERT_EQ(asJSON(bridge->readLine(kPatience)), json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
    const std::size_t before = peakResident(bridge->pid());

    // Escapes and the names of local methods make every shortcut read the line.
    const std::size_t size = 16 * kMiB;
    std::string pad;
    pad.reserve(size);
    while (pad.size() < size) pad += "ping initialize \\\" tools/list ";
    const std::string answer = R"({"jsonrpc":"2.0","id":2,"result":{}})";
    const std::string line = requestWithIdText("2", "fake/reply", {{"status", 200}, {"body", answer}, {"pad", pad}});
    pad = std::string();
    bridge->send(line + "\n");
    // Only a relayed answer says what the relay cost: an error reply reads the line again.
    ASSERT_EQ(bridge->readLine(kPatience), answer);
    const std::size_t grown = peakResident(bridge->pid()) - before;
    EXPECT_LT(grown, 2 * line.size()) << "grew " << grown / kMiB << " MiB for a line of " << line.size() / kMiB << " MiB";
}

TEST_F(LimitsProcess, LinesOverTheCapGetAnErrorAndTheBridgeGoesOn) {
    auto host = openHost();
    auto bridge = startBridge();
    const std::string pad(33 * kMiB, 'x');
    // The id comes last, after the part that makes the line too long.
    bridge->send(R"({"jsonrpc":"2.0","method":"tools/call","params":{"pad":")" + pad + R"("},"id":{"n":[1,"a,}"]}})" "\n");
    EXPECT_EQ(bridge->readLine(kPatience),
              R"({"jsonrpc":"2.0","id":{"n":[1,"a,}"]},"error":{"code":-32000,"message":"That message is too large: )"
              R"(Tarrow takes messages of up to 32 MiB."}})");
    // A notification gets no reply: a log line says what happened.
    const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"pad":")" + pad + "\"}}";
    bridge->send(notification + "\n");
    bridge->send(requestWithIdText("3", "ping") + "\n");
    EXPECT_EQ(asJSON(bridge->readLine(kPatience)), json::parse(R"({"jsonrpc":"2.0","id":3,"result":{}})"));
    EXPECT_TRUE(bridge->errorSays("skipped a message of " + std::to_string(notification.size()) +
                                  " bytes: the limit is 32 MiB."))
        << bridge->errorOutput();
}

// On Linux the executable of a kernel thread or of another user's process cannot
// be read; such a process is never taken for the host.
TEST_F(LimitsProcess, AnEndpointFileNamingAKernelThreadLeavesTheHostClosed) {
    writeWhole(bundle->apiFile(kSupport), R"({"port":1,"key":"k","pid":2})");
    auto bridge = startBridge();
    bridge->send(requestWithIdText("1", "ping") + "\n");
    EXPECT_EQ(bridge->readLine(kPatience), R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

}  // namespace
}  // namespace tarrow::mcp::testing
