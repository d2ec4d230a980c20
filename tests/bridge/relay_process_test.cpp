// tarrow_mcp as a process relaying to the fake host program, which runs from
// the bundle layout as <bundle>/Contents/MacOS/Tarrow.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "support/bridge/bridge_support.hpp"

namespace tarrow::mcp::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kDropped =
    "Tarrow closed while working on that, so it may or may not have happened. Open Tarrow and check before "
    "trying again.";
const std::string kNotice = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

std::string request(int id, const std::string& method, const json& params = nullptr) {
    json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) r["params"] = params;
    return r.dump();
}

class RelayProcess : public ::testing::Test {
protected:
    void SetUp() override {
        bundle = std::make_unique<Bundle>(dir.path());
        bundle->writeInfoPlist({{"CFBundleIdentifier", kSupport}, {"CFBundleShortVersionString", "4.2"}});
        bundle->installFakeHost();
        env = bundle->environment();
        env["FAKE_MCP_HOST_API_FILE"] = bundle->apiFile(kSupport);
    }
    void TearDown() override {
        if (!bundle) return;  // SetUp failed before making it
        // A host the bridge started is nobody's child here: end it by its pid.
        if (auto pid = waitForHostPid(bundle->apiFile(kSupport), 0)) killProcess(*pid, bundle->hostExe);
    }

    // The host started by the test, as a person would open it.
    std::unique_ptr<Child> openHost() {
        auto host = std::make_unique<Child>(bundle->hostExe, std::vector<std::string>{bundle->hostExe}, env);
        EXPECT_TRUE(waitForHostPid(bundle->apiFile(kSupport), kPatience).has_value());
        return host;
    }
    std::unique_ptr<Child> startBridge() {
        return std::make_unique<Child>(bundle->bridge, std::vector<std::string>{bundle->bridge}, env);
    }

    TempDir dir;
    std::unique_ptr<Bundle> bundle;
    std::map<std::string, std::string> env;
};

TEST_F(RelayProcess, RelaysRequestsAndAnswersByteForByte) {
    auto host = openHost();  // AI apps are off: a running host is used all the same
    auto bridge = startBridge();
    const std::string exact = R"({"jsonrpc":"2.0","id":3,"result":{"text":"a/b \u00e9 \"q\"","n":1.50}})";
    struct Case {
        std::string line;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        // The host receives the trimmed line exactly.
        {"\t \xC2\xA0" + request(1, "fake/echo_body") + "  ",
         {json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", {{"body", request(1, "fake/echo_body")}}}}.dump()}},
        {request(2, "initialize", {{"protocolVersion", "2025-06-18"}}),
         {R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":true}},"protocolVersion":"2025-06-18","serverInfo":{"name":"tarrow-host","version":"9.9"}}})"}},
        {request(3, "fake/reply", {{"status", 200}, {"body", exact}}), {exact}},
        {request(4, "fake/reply", {{"status", 200}, {"body", "{\n  \"jsonrpc\": \"2.0\",\r\n  \"id\": 4,\n  \"result\": {}\n}\n"}}),
         {R"({  "jsonrpc": "2.0",  "id": 4,  "result": {}})"}},
        {request(5, "fake/reply", {{"status", 200}, {"body", ""}}), {}},
        {request(6, "fake/reply",
                 {{"status", 200},
                  {"contentType", "text/event-stream"},
                  {"body", "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
                           "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":6,\"result\":{}}\n\n"}}),
         {R"({"jsonrpc":"2.0","method":"notifications/progress"})", R"({"jsonrpc":"2.0","id":6,"result":{}})"}},
        {request(7, "tools/call", {{"name", "tarrow_find"}, {"arguments", {{"name", "report.pdf"}}}}),
         {R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"{\"name\":\"report.pdf\"}","type":"text"}]}})"}},
        {request(8, "fake/reply", {{"status", 429}, {"body", R"({"error":{"message":"Slow down."}})"}}),
         {errorLine("8", "Slow down.")}},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}},
        {"not json at all", {}},  // the host answers 400: relayed as the status reply below
    };
    std::string input;
    std::multiset<std::string> expected;
    for (const auto& c : cases) {
        input += c.line + "\n";
        for (const auto& o : c.out) expected.insert(o);
    }
    expected.insert(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"That is not valid JSON."}})");
    bridge->send(input);
    std::vector<std::string> lines;
    while (lines.size() < expected.size()) {
        auto line = bridge->readLine(kPatience);
        if (!line) break;
        lines.push_back(*line);
    }
    EXPECT_EQ(asSet(lines), expected);

    // The host changes its key (and rewrites its endpoint file): one 401, then the new key.
    // Alone, since requests already on their way with the old key would meet a 401 as well.
    bridge->send(request(9, "fake/rotate_key") + "\n");
    EXPECT_EQ(bridge->readLine(kPatience), R"({"id":9,"jsonrpc":"2.0","result":{"rotated":true}})");
    bridge->send(request(10, "ping") + "\n");
    EXPECT_EQ(bridge->readLine(kPatience), R"({"id":10,"jsonrpc":"2.0","result":{}})");
    bridge->closeInput();
    EXPECT_EQ(bridge->readAllLines(kPatience), std::vector<std::string>{});
    EXPECT_EQ(bridge->waitExit(kPatience), 0);
    EXPECT_TRUE(bridge->errorSays("[tarrow-mcp] Tarrow answered 400: "));
}

TEST_F(RelayProcess, HostStartedInTheBackgroundIsAnnouncedWithinASecond_Slow) {
    bundle->setAIAppsEnabled(kSupport, true);
    // The host comes up only when the test says: until then the lists are answered here.
    const std::string goAhead = dir / "host-may-listen";
    env["FAKE_MCP_HOST_AFTER"] = goAhead;
    auto bridge = startBridge();
    bridge->send(request(1, "initialize") + "\n" + request(2, "tools/list") + "\n");
    std::set<std::string> local;
    for (int i = 0; i < 2; ++i) {
        auto line = bridge->readLine(kPatience);
        ASSERT_TRUE(line.has_value());
        local.insert(*line);
    }
    EXPECT_EQ(local.count(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})"), 1u);
    writeWhole(goAhead, "");

    auto pid = waitForHostPid(bundle->apiFile(kSupport), kPatience);
    ASSERT_TRUE(pid.has_value());
    auto up = Clock::now();
    // Started in "/", not in whatever folder the AI app ran the bridge from.
    ASSERT_NE(std::filesystem::current_path(), "/");
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/cwd"), "/");
    EXPECT_EQ(bridge->readLine(kPatience), kNotice);
    // The watcher looks once a second.
    EXPECT_LT(Clock::now() - up, std::chrono::milliseconds(2000));

    // The host is open now: the list comes from it, and no second notice follows.
    bridge->send(request(3, "tools/list") + "\n");
    auto listed = bridge->readLine(kPatience);
    ASSERT_TRUE(listed.has_value());
    auto tools = json::parse(*listed)["result"]["tools"];
    ASSERT_TRUE(tools.is_array());
    EXPECT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0]["name"], "tarrow_overview");
    EXPECT_EQ(bridge->readLine(1.2), std::nullopt);
    EXPECT_TRUE(bridge->errorSays("[tarrow-mcp] Tarrow isn't running; starting it in the background.\n"));
}

TEST_F(RelayProcess, PromptsListAloneNeverLeadsToANotice_Slow) {
    bundle->setAIAppsEnabled(kSupport, true);
    auto bridge = startBridge();
    bridge->send(request(1, "prompts/list") + "\n");
    EXPECT_EQ(bridge->readLine(kPatience), R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[]}})");
    ASSERT_TRUE(waitForHostPid(bundle->apiFile(kSupport), kPatience).has_value());
    EXPECT_EQ(bridge->readLine(1.5), std::nullopt);
}

TEST_F(RelayProcess, EndOfInputWaitsForALineStillWithTheHost_Slow) {
    auto host = openHost();
    auto bridge = startBridge();
    bridge->send(request(1, "fake/slow", {{"seconds", 0.8}}) + "\n");
    auto began = Clock::now();
    bridge->closeInput();
    EXPECT_EQ(bridge->readLine(kPatience), R"({"id":1,"jsonrpc":"2.0","result":{"slow":true}})");
    EXPECT_EQ(bridge->waitExit(kPatience), 0);
    EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(700));
}

TEST_F(RelayProcess, HostThatQuitsMidRequestAndAfterwards) {
    auto host = openHost();
    auto bridge = startBridge();
    bridge->send(request(1, "fake/exit") + "\n");
    EXPECT_EQ(bridge->readLine(kPatience), errorLine("1", kDropped));
    EXPECT_EQ(host->waitExit(kPatience), 0);
    // The endpoint file still names the gone host; AI apps are off, so nothing starts it.
    bridge->send(request(2, "tools/call") + "\n");
    EXPECT_EQ(bridge->readLine(kPatience), errorLine("2", kSwitchedOff));
}

// The host reads a request on a kept-alive connection and dies of it: that
// request is reported as dropped and never reaches the host a second time, not
// even a host the bridge starts anew.
TEST_F(RelayProcess, ARequestThatKillsTheHostIsDeliveredOnce) {
    bundle->setAIAppsEnabled(kSupport, true);
    const std::string log = dir / "requests.log";
    env["FAKE_MCP_HOST_REQUEST_LOG"] = log;
    auto host = openHost();
    auto bridge = startBridge();
    bridge->send(request(1, "ping") + "\n");
    EXPECT_EQ(bridge->readLine(kPatience), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    bridge->send(request(2, "fake/exit") + "\n");
    EXPECT_EQ(bridge->readLine(kPatience), errorLine("2", kDropped));
    EXPECT_EQ(host->waitExit(kPatience), 0);
    EXPECT_EQ(readWhole(log), "ping\nfake/exit\n");
}

TEST_F(RelayProcess, SandboxModeNeverStartsTheHost) {
    bundle->setAIAppsEnabled(kSupport, true);
    bundle->setAIAppsEnabled(kSupport + ".sandbox", true);
    env["TARROW_MCP_SANDBOX"] = "1";
    auto bridge = startBridge();
    bridge->send(request(1, "tools/list") + "\n" + request(2, "tools/call") + "\n");
    bridge->closeInput();
    auto lines = bridge->readAllLines(kPatience);
    EXPECT_EQ(bridge->waitExit(kPatience), 0);
    EXPECT_EQ(asSet(lines), (std::multiset<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})",
                                                         errorLine("2", kSwitchedOff)}));
    EXPECT_FALSE(waitForHostPid(bundle->apiFile(kSupport), 0.3).has_value());
}

}  // namespace
}  // namespace tarrow::mcp::testing
