#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "platform/notify.hpp"

using namespace tarrow::platform;

TEST(Log, FormatStringsRenderAsTheSystemWritesThem) {
    struct Case {
        const char* format;
        std::vector<LogArg> args;
        const char* out;
    };
    const Case cases[] = {
        {"fetch failed: %{public}s", {std::string("notFound (HTTP 404)")}, "fetch failed: notFound (HTTP 404)"},
        {"not uploaded (%{public}s, try %ld)", {std::string("full"), 3LL}, "not uploaded (full, try 3)"},
        {"%{public}s: %{public}ld items", {std::string("g1"), 12LL}, "g1: 12 items"},
        {"thumbnail %{public}ldpt", {512LL}, "thumbnail 512pt"},
        {"sent %{public}lld bytes", {1099511627776LL}, "sent 1099511627776 bytes"},
        {"object %{public}@", {std::string("<NSError 1>")}, "object <NSError 1>"},
        {"token %s", {std::string("secret")}, "token <private>"},
        {"object %@", {std::string("secret")}, "object <private>"},
        {"count %{private}ld", {5LL}, "count <private>"},
        {"plain %d and %u", {-4LL, 7LL}, "plain -4 and 7"},
        {"ratio %{public}.2f", {0.5}, "ratio 0.50"},
        {"[%{public}5ld]", {42LL}, "[   42]"},
        {"100%% done", {}, "100% done"},
        {"%{public}s and %{public}s", {std::string("one")}, "one and %{public}s"},
        {"no args", {}, "no args"},
        {"%{public}ld", {std::string("text")}, "text"},
        {"trailing %", {}, "trailing %"},
    };
    for (const auto& c : cases) EXPECT_EQ(renderLogFormat(c.format, c.args), c.out) << c.format;
}

TEST(Log, LoggerWritesToTheCurrentSink) {
    auto sink = std::make_shared<CapturingSink>();
    setLogSink(sink);
    Logger log("com.quillfen.tarrow", "drive");
    log.notice("%{public}s: listed %{public}ld", {std::string("g1"), 3LL});
    log.error("save failed: %{public}s", {std::string("disk full")});
    setLogSink(nullptr);
    log.notice("after restore");

    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].subsystem, "com.quillfen.tarrow");
    EXPECT_EQ(lines[0].category, "drive");
    EXPECT_EQ(lines[0].level, LogLevel::notice);
    EXPECT_EQ(lines[0].message, "g1: listed 3");
    EXPECT_EQ(lines[1].level, LogLevel::error);
    EXPECT_EQ(sink->messages()[1], "save failed: disk full");
    sink->clear();
    EXPECT_TRUE(sink->lines().empty());
}

TEST(Notify, PostsReachTheInstalledNotifier) {
    auto rec = std::make_shared<notify::RecordingNotifier>();
    notify::setNotifier(rec);
    notify::post("com.quillfen.tarrow.activity");
    notify::post("com.quillfen.tarrow.problems-changed");
    notify::post("com.quillfen.tarrow.activity");
    notify::setNotifier(nullptr);
    notify::post("com.quillfen.tarrow.activity");
    EXPECT_EQ(rec->posts(), (std::vector<std::string>{"com.quillfen.tarrow.activity",
                                                       "com.quillfen.tarrow.problems-changed",
                                                       "com.quillfen.tarrow.activity"}));
    EXPECT_EQ(rec->count("com.quillfen.tarrow.activity"), 2u);
    rec->clear();
    EXPECT_TRUE(rec->posts().empty());
}
