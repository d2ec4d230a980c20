#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

// A line to standard error arrives whole though its write is interrupted by
// a signal (one without SA_RESTART) while the pipe is full.
TEST(Log, TheStandardErrorSinkWritesWholeLinesThroughInterruptions) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
    // Full before the line comes, so its write waits with nothing written.
    ::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
    std::size_t filler = 0;
    const std::string block(512, 'f');
    for (ssize_t n; (n = ::write(pipeFds[1], block.data(), block.size())) > 0;) filler += static_cast<std::size_t>(n);
    ::fcntl(pipeFds[1], F_SETFL, 0);
    struct sigaction nudge {}, before {};
    nudge.sa_handler = [](int) {};
    ::sigaction(SIGUSR1, &nudge, &before);
    const int savedStderr = ::dup(STDERR_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);

    setLogSink(nullptr);
    const std::string message(64 * 1024, 'm');
    std::thread writer([&] { Logger("t", "c").notice("%{public}s", {message}); });
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::pthread_kill(writer.native_handle(), SIGUSR1);
    }
    std::thread closer([&] {
        writer.join();
        ::dup2(savedStderr, STDERR_FILENO);
        ::close(savedStderr);
        ::close(pipeFds[1]);
    });
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) != 0;)
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    closer.join();
    ::close(pipeFds[0]);
    ::sigaction(SIGUSR1, &before, nullptr);
    ASSERT_GE(got.size(), filler);
    EXPECT_EQ(got.substr(filler), "[t:c] " + message + "\n");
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
