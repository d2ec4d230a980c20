// Method names the bridge answers itself still count when the line spells them
// with JSON escapes; near misses are relayed.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "support/bridge/bridge_support.hpp"
#include "platform/clock.hpp"

namespace tarrow::mcp {
namespace {

TEST(BridgeLocalMethods, EscapedNamesAreAnsweredAndNearMissesAreNot) {
    platform::FakeClockScope clock;
    clock->setAutoAdvance(true);
    testing::TempDir dir;
    Settings settings;
    settings.appPath = dir / "Tarrow.app";
    settings.bundleID = "com.example.host";
    settings.supportName = "com.example.host";
    // No endpoint record and no preferences: the host is closed and is not started.
    settings.localAPIFile = dir / "data/local-api.json";
    settings.preferencesFile = dir / "config/preferences.json";

    std::mutex mutex;
    std::vector<std::string> out;
    System sys;
    sys.isAlive = [](int) { return false; };
    sys.executablePath = [](int) { return std::optional<std::string>(); };
    sys.launch = [](const std::string&, const std::vector<std::string>&) { return false; };
    // Locked because the bridge can write from threads of its own.
    sys.writeOut = [&](std::string_view bytes) {
        std::lock_guard lock(mutex);
        out.emplace_back(bytes);
    };
    // Log text is dropped; this test looks at answers only.
    sys.writeErr = [](std::string_view) {};
    Bridge bridge(settings, sys);

    struct Case {
        const char* line;
        bool local;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"p\u0069ng"})", true},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools\/list"})", true},
        {R"({"jsonrpc":"2.0","id":3,"method":"\u0069nitialize","params":{}})", true},
        {R"({"jsonrpc":"2.0","id":4,"method":"resources\/templates\u002Flist"})", true},
        {R"({"jsonrpc":"2.0","id":5,"method":"prompts/list"})", true},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"ping"}})", false},
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"tools/list"}})", false},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"a\"b"}})", false},
        {R"({"jsonrpc":"2.0","id":9,"method":"tools/call"})", false},
        {R"({"jsonrpc":"2.0","id":10,"method":"p\u0069nging"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::size_t before;
        {
            // Taken anew for each line, in a scope of its own: the bridge writes through the same
            // mutex, so holding it during the call would deadlock.
            std::lock_guard lock(mutex);
            before = out.size();
        }
        EXPECT_EQ(bridge.answerLocally(c.line), c.local);
        std::lock_guard lock(mutex);
        // A near miss returns false and writes nothing, which leaves the relaying to the caller.
        EXPECT_EQ(out.size(), before + (c.local ? 1 : 0));
    }
    bridge.waitIdle();
}

}  // namespace
}  // namespace tarrow::mcp
