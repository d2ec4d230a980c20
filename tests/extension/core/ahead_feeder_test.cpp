#include "support/extension/extension_support.hpp"

namespace tarrow::testing_ext {
namespace {

using Job = AheadFeeder::Job;

Job whole(const std::string& id) { return Job{id, std::nullopt}; }
Job range(const std::string& id, std::int64_t location, std::int64_t length) {
    return Job{id, fp::Range{location, length}};
}

class AheadFeederTest : public ::testing::Test {
protected:
    void TearDown() override {
        feeder.reset();
        // Woken watchdogs leave the fake clock before it goes.
        waitUntil([&] { return clock->sleepers() == 0; }, "watchdogs gone");
    }

    // Records every request; the system's answer comes when the test gives it.
    AheadFeeder::Ask recorder(const std::string& tag = "") {
        return [this, tag](const std::string& id, std::optional<fp::Range> r, AheadFeeder::Done done) {
            std::lock_guard g(mutex);
            asked.push_back(tag + Job{id, r}.key());
            answers.push_back(std::move(done));
        };
    }
    std::vector<std::string> askedNow() {
        std::lock_guard g(mutex);
        return asked;
    }
    std::vector<std::string> keys(const std::vector<Job>& jobs) {
        std::vector<std::string> out;
        for (const auto& j : jobs) out.push_back(j.key());
        return out;
    }
    std::vector<std::string> outstandingKeys() {
        std::vector<std::string> out;
        for (const auto& [key, at] : feeder->outstanding()) out.push_back(key);
        return out;
    }

    platform::FakeClockScope clock;
    std::unique_ptr<AheadFeeder> feeder = std::make_unique<AheadFeeder>();
    std::mutex mutex;
    std::vector<std::string> asked;
    std::vector<AheadFeeder::Done> answers;
};

TEST_F(AheadFeederTest, JobKeys) {
    EXPECT_EQ(whole("g1:f").key(), "g1:f");
    EXPECT_EQ(range("g1:f", 0, 25165824).key(), "g1:f#0+25165824");
    EXPECT_EQ(range("g1:f", 4194305, 4194304).key(), "g1:f#4194305+4194304");
}

TEST_F(AheadFeederTest, StartsTwoAtATimeAndTheNextWhenOneFinishes) {
    feeder->add({whole("a"), whole("b"), whole("c"), range("d", 0, 5)}, recorder());
    EXPECT_EQ(askedNow(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(keys(feeder->pending()), (std::vector<std::string>{"c", "d#0+5"}));

    feeder->finished("a");
    EXPECT_EQ(askedNow(), (std::vector<std::string>{"a", "b", "c"}));
    feeder->finished("nothing-like-it");  // a key that is not there changes nothing
    EXPECT_EQ(askedNow().size(), 3u);
    EXPECT_EQ(outstandingKeys(), (std::vector<std::string>{"b", "c"}));

    // An error of the system frees the slot at once; no answer leaves it taken.
    answers[1](std::nullopt);
    answers[2](fp::Error(fp::noSuchItem));
    waitUntil([&] { return askedNow().size() == 4; }, "the next start after an error");
    EXPECT_EQ(askedNow().back(), "d#0+5");
    EXPECT_EQ(outstandingKeys(), (std::vector<std::string>{"b", "d#0+5"}));
}

TEST_F(AheadFeederTest, KnownJobsAreNotQueuedAgainAndALaterAskServesEveryStart) {
    feeder->add({whole("a"), whole("b"), whole("c")}, recorder("1:"));
    feeder->add({whole("c"), whole("a"), whole("e"), whole("e"), range("c", 0, 1)}, recorder("2:"));
    // "e" twice in one call: the set of known keys is taken before the new jobs.
    EXPECT_EQ(keys(feeder->pending()), (std::vector<std::string>{"c", "e", "e", "c#0+1"}));
    feeder->finished("a");
    EXPECT_EQ(askedNow(), (std::vector<std::string>{"1:a", "1:b", "2:c"}));
}

TEST_F(AheadFeederTest, NothingStartsWhileAPersonWaits) {
    feeder->raisePeople();
    feeder->raisePeople();
    feeder->add({whole("a"), whole("b"), whole("c")}, recorder());
    EXPECT_TRUE(askedNow().empty());
    feeder->finished(std::nullopt);
    EXPECT_TRUE(askedNow().empty());
    EXPECT_EQ(feeder->people(), 1);

    // The selected file's jobs start anyway, past the people count and the limit.
    feeder->startNow("b");
    EXPECT_EQ(askedNow(), (std::vector<std::string>{"b"}));

    feeder->finished(std::nullopt);
    EXPECT_EQ(askedNow(), (std::vector<std::string>{"b", "a"}));  // one slot was taken by b
    feeder->finished(std::nullopt);                                  // never below zero
    EXPECT_EQ(feeder->people(), 0);
}

TEST_F(AheadFeederTest, StartNowTakesEveryJobOfTheItemAndKeepsTheOrderOfTheRest) {
    feeder->add({whole("x"), whole("y")}, recorder());
    feeder->add({range("m", 0, 8), whole("n"), whole("m"), range("m", 100, 4), whole("o")}, recorder());
    feeder->startNow("m");
    EXPECT_EQ(askedNow(), (std::vector<std::string>{"x", "y", "m#0+8", "m", "m#100+4"}));
    EXPECT_EQ(keys(feeder->pending()), (std::vector<std::string>{"n", "o"}));
    EXPECT_EQ(feeder->outstanding().size(), 5u);
    feeder->startNow("nothing-pending");
    EXPECT_EQ(askedNow().size(), 5u);
}

TEST_F(AheadFeederTest, AStartedJobIsForgottenAfterFifteenSeconds) {
    feeder->add({whole("a"), whole("b"), whole("c")}, recorder());
    clock->waitForSleepers(1);
    clock->advance(14);
    feeder->pump();
    EXPECT_EQ(outstandingKeys(), (std::vector<std::string>{"a", "b"}));
    clock->advance(1);
    feeder->pump();
    EXPECT_EQ(askedNow(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(outstandingKeys(), (std::vector<std::string>{"c"}));
    feeder->finished("a");  // the system's late fetch finds nothing to remove
    EXPECT_EQ(outstandingKeys(), (std::vector<std::string>{"c"}));
}

TEST_F(AheadFeederTest, AWatchdogPumpsSixteenSecondsAfterEveryStart) {
    feeder->add({whole("a"), whole("b"), whole("c"), whole("d"), whole("e")}, recorder());
    clock->waitForSleepers(1);
    clock->advance(5);
    feeder->finished("a");  // c starts 5 s after a and b
    EXPECT_EQ(askedNow(), (std::vector<std::string>{"a", "b", "c"}));
    clock->advance(11);     // 16 s after a and b: b has expired, d takes its slot
    waitUntil([&] { return askedNow().size() == 4; }, "the pump after a and b");
    EXPECT_EQ(outstandingKeys(), (std::vector<std::string>{"c", "d"}));
    clock->advance(5);      // 16 s after c
    waitUntil([&] { return askedNow().size() == 5; }, "the pump after c");
    EXPECT_EQ(outstandingKeys(), (std::vector<std::string>{"d", "e"}));
}

TEST_F(AheadFeederTest, ManyStartsShareOneSleepingWatchdog) {
    std::vector<Job> jobs;
    for (int i = 0; i < 200; ++i) jobs.push_back(whole("f" + std::to_string(i)));
    feeder->add(jobs, recorder());
    clock->waitForSleepers(1);
    // Each finish starts the next job, as a fast system would.
    for (int i = 0; i < 150; ++i) feeder->finished("f" + std::to_string(i));
    EXPECT_EQ(askedNow().size(), 152u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(clock->sleepers(), 1);
    EXPECT_EQ(feeder->pending().size(), 48u);
}

TEST_F(AheadFeederTest, WithoutThreadsStartsAndFailedRequestsStillFreeTheirSlots) {
    {
        NoThreads none;  // no watchdog task, no task for the answer
        EXPECT_NO_THROW(feeder->add({whole("a"), whole("b"), whole("c")}, recorder()));
        EXPECT_EQ(askedNow(), (std::vector<std::string>{"a", "b"}));
        EXPECT_NO_THROW(answers[0](fp::Error(fp::noSuchItem)));
        EXPECT_EQ(outstandingKeys(), (std::vector<std::string>{"b"}));
    }
    // The next start brings the watchdog, which also pumps for the earlier starts.
    feeder->pump();
    EXPECT_EQ(askedNow(), (std::vector<std::string>{"a", "b", "c"}));
    clock->waitForSleepers(1);
    clock->advance(16);
    waitUntil([&] { return feeder->outstanding().empty(); }, "b and c forgotten by the watchdog's pump");
}

TEST_F(AheadFeederTest, ARequestThatCannotBeMadeIsAFailedOne) {
    auto refusing = [](const std::string&, std::optional<fp::Range>, AheadFeeder::Done) {
        throw std::runtime_error("no manager");
    };
    EXPECT_NO_THROW(feeder->add({whole("a"), whole("b")}, refusing));
    EXPECT_TRUE(feeder->outstanding().empty());
    EXPECT_TRUE(feeder->pending().empty());
}

// Without an ask closure a start only holds its slot until it expires.
TEST_F(AheadFeederTest, AStartWithoutAnAskOnlyHoldsItsSlot) {
    auto quiet = std::make_unique<AheadFeeder>();
    quiet->add({whole("a"), whole("b"), whole("c")}, nullptr);
    EXPECT_EQ(quiet->outstanding().size(), 2u);
    EXPECT_EQ(quiet->pending().size(), 1u);
    quiet.reset();
}

}  // namespace
}  // namespace tarrow::testing_ext
