/*
 * Drives token renewal in fake time, with the test playing the host that writes token files. The
 * table test installs a clock whose sleep callback writes the file at a chosen poll, then checks
 * the answer, the number of sleeps and the posted notification. The later tests measure the whole
 * wait, cancel a sleeping task and run two renewals together. The clock is global, so it must be
 * in place before renew runs. The last test uses real threads to check that one key gives one
 * shared source.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "support/shared/container_fixture.hpp"
#include "platform/tasks.hpp"
#include "shared/storage_failure.hpp"
#include "shared/token_source.hpp"

namespace tarrow {
namespace {

using platform::Date;

// Fake time whose sleeps return at once and let the test act as the host
// between polls.
class ScriptedClock : public platform::Clock {
public:
    explicit ScriptedClock(Date start) : wall_(start) {}
    Date now() override { return wall_; }
    double monotonic() override { return mono_; }
    // Wall and monotonic time move by the same step, so token expiry and poll deadlines stay in
    // line. onSleep runs after that step and before the return, so a file written at sleep n is
    // there when the renewal wakes from sleep n. A sleep refused because of a stop request is not
    // counted.
    bool sleepUntil(double deadline, std::stop_token stop) override {
        if (stop.stop_requested()) return false;
        ++sleeps;
        if (deadline > mono_) {
            wall_ += deadline - mono_;
            mono_ = deadline;
        }
        if (onSleep) onSleep(sleeps);
        return true;
    }
    std::function<void(int)> onSleep;
    int sleeps = 0;

private:
    Date wall_;
    double mono_ = 0;
};

constexpr Date kStart = 700'000'000;

class TokenSourceTest : public testing_support::ContainerTest {
protected:
    void writeToken(const std::string& key, const std::string& access, Date expires) {
        SharedGroup::tokensFolder();
        write("tokens/" + key + ".json",
              platform::json::Json{{"access", access}, {"expires", expires}}.dump());
    }
    void TearDown() override {
        // Takes out the clock a test installed, so it does not carry over into the next test.
        platform::setClock(nullptr);
        ContainerTest::TearDown();
    }
};

TEST_F(TokenSourceTest, RenewalFollowsTheTokenFile) {
    struct Token {
        std::string access;
        double expiresIn;  // seconds after the start
    };
    struct Case {
        const char* name;
        bool force;
        std::optional<Token> atStart;
        int writeAtPoll;  // 0: the host writes nothing
        std::optional<Token> written;
        std::optional<std::string> answer;  // nullopt: noFreshToken
        int sleeps;
    };
    // The renewal sleeps 0.25 s before each look, so 40 sleeps are the full 10 s. Fresh means more
    // than 60 s left after the sleep: 61 becomes 60.75 and is taken at once, 60.25 becomes 60 and
    // is not. A forced renewal wants a text other than the starting one, even if that one is
    // rewritten with a later expiry. An unforced one settles at the end for a token still valid,
    // as 30 s leaves 20 s.
    const std::vector<Case> cases = {
        {"fresh token, unforced", false, Token{"old", 3600}, 0, {}, "old", 1},
        {"same fresh token, forced", true, Token{"old", 3600}, 0, {}, std::nullopt, 40},
        {"same text rewritten fresher, forced", true, Token{"old", 3600}, 3, Token{"old", 9000}, std::nullopt, 40},
        {"new token mid-wait, forced", true, Token{"old", 3600}, 5, Token{"new", 3600}, "new", 5},
        {"no file at start, forced", true, std::nullopt, 3, Token{"first", 3600}, "first", 3},
        {"expiring within 60 s, unforced", false, Token{"short", 30}, 0, {}, "short", 40},
        {"expiring within 60 s, forced", true, Token{"short", 30}, 0, {}, std::nullopt, 40},
        {"fresh token replaces short one", false, Token{"short", 30}, 2, Token{"long", 3600}, "long", 2},
        {"expired a second ago, unforced", false, Token{"gone", -1}, 0, {}, std::nullopt, 40},
        {"expired a second ago, forced", true, Token{"gone", -1}, 0, {}, std::nullopt, 40},
        {"no file at all", false, std::nullopt, 0, {}, std::nullopt, 40},
        {"just over 60 s left is fresh", false, Token{"x", 61}, 0, {}, "x", 1},
        {"exactly 60 s left is not fresh", false, Token{"x", 60.25}, 0, {}, "x", 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ScriptedClock>(kStart);
        platform::setClock(clock);
        // The cases share one container, so posts and the token file of the case before must go
        // first.
        notifier->clear();
        std::filesystem::remove(path("tokens/acct.json"));
        if (c.atStart) writeToken("acct", c.atStart->access, kStart + c.atStart->expiresIn);
        clock->onSleep = [&](int n) {
            if (n == c.writeAtPoll && c.written) writeToken("acct", c.written->access, kStart + c.written->expiresIn);
        };
        TokenSource source("acct");
        std::optional<std::string> got;
        try {
            // When renew throws, got stays empty and so matches a nullopt answer in the table.
            got = source.renew(c.force);
        } catch (const StorageFailure& f) {
            EXPECT_EQ(f, StorageFailure(StorageFailure::Kind::unauthorized, 401, "noFreshToken"));
        }
        EXPECT_EQ(got, c.answer);
        EXPECT_EQ(clock->sleeps, c.sleeps);
        // One post for each renewal, however many polls follow, and also when the token was fresh
        // already.
        EXPECT_EQ(notifier->posts(), std::vector<std::string>{"com.quillfen.tarrow.renew-token.acct"});
    }
}

TEST_F(TokenSourceTest, GivingUpTakesTenSecondsOfSleep) {
    platform::FakeClockScope clock(kStart);
    clock->setAutoAdvance(true);
    TokenSource source("none");
    EXPECT_THROW(source.renew(false), StorageFailure);
    EXPECT_DOUBLE_EQ(clock->elapsed(), 10.0);
}

TEST_F(TokenSourceTest, CancellingTheTaskEndsTheRenewalWithCancelled) {
    platform::FakeClockScope clock(kStart);
    writeToken("acct", "old", kStart + 3600);
    auto task = platform::spawn([] { return TokenSource::forKey("cancel-me")->renew(true); });
    // The task must be asleep before the cancel, so that the test covers a stop during the wait
    // and not before it. Nothing advances this clock, so the renewal cannot run out its 10 s
    // first.
    clock->waitForSleepers(1);
    task.cancel();
    EXPECT_THROW(task.get(), platform::Cancelled);
}

TEST_F(TokenSourceTest, RenewalsOfOneAccountRunSideBySide) {
    platform::FakeClockScope clock(kStart);
    writeToken("shared", "tok", kStart + 3600);
    auto source = TokenSource::forKey("shared");
    auto a = platform::spawn([source] { return source->renew(false); });
    auto b = platform::spawn([source] { return source->renew(false); });
    // Both wait at once: neither holds the source while it sleeps.
    clock->waitForSleepers(2);
    // A single poll interval is enough to wake both renewals, and each then reads the same file.
    clock->advance(0.25);
    EXPECT_EQ(a.get(), "tok");
    EXPECT_EQ(b.get(), "tok");
    EXPECT_EQ(notifier->count("com.quillfen.tarrow.renew-token.shared"), 2u);
}

TEST(TokenSourceRegistry, OneSourcePerKeyAcrossThreads) {
    std::vector<std::shared_ptr<TokenSource>> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so the vector needs no lock, and the joins come before
    // the slots are read.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = TokenSource::forKey("registry-a"); });
    for (auto& t : threads) t.join();
    for (auto& s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(seen[0]->key(), "registry-a");
    EXPECT_NE(TokenSource::forKey("registry-b"), seen[0]);
    EXPECT_EQ(TokenSource::forKey("registry-a"), seen[0]);
}

}  // namespace
}  // namespace tarrow
