#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "support/shared/container_fixture.hpp"
#include "support/shared/helper_process.hpp"
#include "shared/activity_feed.hpp"

namespace tarrow {
namespace {

using ActivityFeed::Event;
using platform::json::Json;

// The throttle map lives for the process: every test uses ids of its own and
// starts later than any earlier test (also under --gtest_repeat).
double nextStart = 820'000'000;
class ActivityFeedTest : public testing_support::ContainerTest {
protected:
    void SetUp() override {
        ContainerTest::SetUp();
        start = nextStart;
        nextStart += 1'000'000;
        clock.emplace(start);
    }
    void TearDown() override {
        clock.reset();
        ContainerTest::TearDown();
    }
    Event upload(const std::string& id, double progress, bool done = false) {
        return Event{id, id + ".bin", "upload", progress, 100, done, (*clock)->now(), std::string("Docs/") + id};
    }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (auto& e : ActivityFeed::load()) out.push_back(e.id);
        return out;
    }
    // Once this process's changes are written.
    std::size_t posts() {
        ActivityFeed::load();
        return notifier->count("com.quillfen.tarrow.activity");
    }
    Json file() {
        ActivityFeed::load();
        return readJson("activity.json");
    }

    double start = 0;
    std::optional<platform::FakeClockScope> clock;
};

TEST_F(ActivityFeedTest, UnfinishedProgressIsThrottledDoneNever) {
    ActivityFeed::publish(upload("t-a", 0.1));
    (*clock)->advance(0.1);
    ActivityFeed::publish(upload("t-a", 0.2));  // dropped
    ASSERT_EQ(ActivityFeed::load().size(), 1u);
    EXPECT_EQ(ActivityFeed::load()[0].progress, 0.1);
    EXPECT_EQ(posts(), 1u);

    ActivityFeed::publish(upload("t-b", 0.5));
    (*clock)->advance(0.1);
    ActivityFeed::publish(upload("t-a", 1.0, true));  // done: always taken
    EXPECT_EQ(ids(), (std::vector<std::string>{"t-b", "t-a"}));
    EXPECT_TRUE(ActivityFeed::load()[1].done);
    EXPECT_EQ(posts(), 3u);

    // 0.3 s after the last accepted one the next is taken and stands last.
    (*clock)->advance(0.3);
    ActivityFeed::publish(upload("t-b", 0.9));
    EXPECT_EQ(ids(), (std::vector<std::string>{"t-a", "t-b"}));
    EXPECT_EQ(ActivityFeed::load()[1].progress, 0.9);
    EXPECT_EQ(posts(), 4u);
}

TEST_F(ActivityFeedTest, RemoveForgetsTheThrottleAndUnknownIdsChangeNothing) {
    ActivityFeed::publish(upload("r-a", 0.1));
    ActivityFeed::remove("r-a");
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(file(), Json::array());
    EXPECT_EQ(posts(), 2u);
    ActivityFeed::publish(upload("r-a", 0.2));  // at once: throttle time gone
    EXPECT_EQ(ids(), std::vector<std::string>{"r-a"});
    EXPECT_EQ(posts(), 3u);

    ActivityFeed::load();
    const auto before = platform::files::identity(path("activity.json"));
    ActivityFeed::remove("r-unknown");
    ActivityFeed::load();
    EXPECT_EQ(platform::files::identity(path("activity.json")), before);
    EXPECT_EQ(posts(), 3u);
}

TEST_F(ActivityFeedTest, TheThrottleForgetsFinishedTransfersButStillThrottlesRecentOnes) {
    ActivityFeed::publish(upload("k-live", 0.1));
    (*clock)->advance(0.1);
    for (int i = 0; i < 2000; ++i) ActivityFeed::publish(upload("k-" + std::to_string(i), 1, true));
    ActivityFeed::publish(upload("k-live", 0.5));  // 0.1 s after its last: still dropped
    for (auto& e : ActivityFeed::load()) {
        if (e.id == "k-live") {
            EXPECT_EQ(e.progress, 0.1);
        }
    }

    // A second later those times decide nothing: they go as new transfers come,
    // before the map has grown to twice its size (when exactly depends on what
    // earlier tests of this process left in it).
    (*clock)->advance(1);
    const auto before = ActivityFeed::throttleEntries();
    ASSERT_GE(before, 2000u);
    std::size_t late = 0;
    while (ActivityFeed::throttleEntries() >= before && late < 2 * before)
        ActivityFeed::publish(upload("k-late" + std::to_string(late++), 1, true));
    EXPECT_LE(ActivityFeed::throttleEntries(), late);
}

TEST_F(ActivityFeedTest, OldEventsArePrunedAndFiftyKept) {
    auto doneOld = upload("p-done23", 1, true);
    doneOld.at = start - 23 * 3600;
    auto doneOlder = upload("p-done24", 1, true);
    doneOlder.at = start - 24 * 3600;
    auto stale = upload("p-stale", 0.4);
    stale.at = start - 1800;
    auto young = upload("p-young", 0.4);
    young.at = start - 1799;
    write("activity.json", Json::array({doneOld, doneOlder, stale, young}).dump());
    // load drops only unfinished events 30 min old.
    EXPECT_EQ(ids(), (std::vector<std::string>{"p-done23", "p-done24", "p-young"}));
    ActivityFeed::publish(upload("p-new", 0));
    EXPECT_EQ(ids(), (std::vector<std::string>{"p-done23", "p-young", "p-new"}));

    Json many = Json::array();
    for (int i = 0; i < 59; ++i) many.push_back(upload("p-" + std::to_string(i), 1, true));
    write("activity.json", many.dump());
    ActivityFeed::publish(upload("p-last", 1, true));
    const auto kept = ids();
    ASSERT_EQ(kept.size(), 50u);
    EXPECT_EQ(kept.front(), "p-10");
    EXPECT_EQ(kept.back(), "p-last");
}

TEST_F(ActivityFeedTest, FileThatDoesNotDecodeIsReplacedBadEventsSkippedButKept) {
    write("activity.json", "{not json");
    EXPECT_TRUE(ActivityFeed::load().empty());
    ActivityFeed::publish(upload("d-a", 0.5));
    EXPECT_EQ(ids(), std::vector<std::string>{"d-a"});

    Json good = upload("d-b", 1, true);
    Json noKind = good;
    noKind["id"] = "d-c";
    noKind.erase("kind");
    Json bare = good;
    bare["id"] = "d-d";
    bare.erase("path");
    write("activity.json", Json::array({noKind, good, 3, bare}).dump());
    EXPECT_EQ(ids(), (std::vector<std::string>{"d-b", "d-d"}));

    // A rewrite hands back what it could not read (a newer shape, say) as it was.
    ActivityFeed::publish(upload("d-e", 1, true));
    const auto doc = file();
    ASSERT_EQ(doc.size(), 5u);
    EXPECT_FALSE(doc[1].contains("path"));
    EXPECT_EQ(doc[2], (Json{{"id", "d-e"}, {"name", "d-e.bin"}, {"kind", "upload"}, {"progress", 1.0}, {"bytes", 100},
                            {"done", true}, {"at", start}, {"path", "Docs/d-e"}}));
    EXPECT_EQ(doc[3], noKind);
    EXPECT_EQ(doc[4], 3);
    EXPECT_EQ(read("activity.json"), doc.dump());  // compact, as the encoder writes it
    ActivityFeed::remove("d-b");
    EXPECT_EQ(file().size(), 4u);
    EXPECT_EQ(file()[2], noKind);
}

// Publishes of many threads share writes; each is announced once and the
// file keeps every thread's events in the order it made them.
TEST_F(ActivityFeedTest, ConcurrentChangesAllReachTheFile) {
    constexpr int kThreads = 8, kEach = 30;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string id = "c-" + std::to_string(t) + "-" + std::to_string(i);
                ActivityFeed::publish(upload(id, 0.5));
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(posts(), static_cast<std::size_t>(kThreads * kEach));
    const auto kept = ids();
    EXPECT_EQ(kept.size(), 50u);
    std::map<int, int> lastOf;
    for (const auto& id : kept) {
        const int t = std::stoi(id.substr(2)), i = std::stoi(id.substr(id.rfind('-') + 1));
        EXPECT_GT(i, lastOf.contains(t) ? lastOf[t] : -1) << id;
        lastOf[t] = i;
    }
    EXPECT_EQ(file().size(), 50u);
}

// Runs `during` once, at the first activity notification: while this
// process's writer is between two writes.
class MidWriteNotifier : public platform::notify::RecordingNotifier {
public:
    explicit MidWriteNotifier(std::function<void()> during) : during_(std::move(during)) {}
    void post(const std::string& name) override {
        RecordingNotifier::post(name);
        if (auto f = std::exchange(during_, nullptr)) f();
    }

private:
    std::function<void()> during_;
};

// Another process on the same container (a second domain, a second driver)
// adds its event while this process has changes waiting to be written: the
// next write keeps the other's event and makes our changes on top of it.
TEST_F(ActivityFeedTest, AnotherProcessesEventSurvivesOurNextWrite) {
    const std::string other = Json(upload("o-x", 0.5)).dump();
    notifier = std::make_shared<MidWriteNotifier>([&] {
        auto list = readJson("activity.json");
        list.push_back(Json::parse(other));
        write("activity.json", list.dump());
        ActivityFeed::publish(upload("o-b", 1, true));
        ActivityFeed::remove("o-a");
    });
    platform::notify::setNotifier(notifier);
    ActivityFeed::publish(upload("o-a", 0.5));
    EXPECT_EQ(ids(), (std::vector<std::string>{"o-x", "o-b"}));
    EXPECT_EQ(file().size(), 2u);
}

// Two processes on one container publish at once: every event of each lands.
constexpr int kEventsPerProcess = 20;
constexpr const char* kHelperContainer = "TARROW_ACTIVITY_HELPER_CONTAINER";
constexpr const char* kHelperStart = "TARROW_ACTIVITY_HELPER_START";

void publishFinished(const std::string& prefix) {
    for (int i = 0; i < kEventsPerProcess; ++i) {
        const std::string id = prefix + std::to_string(i);
        ActivityFeed::publish(Event{id, id + ".bin", "upload", 1, 100, true, platform::clock().now(), std::nullopt});
        ActivityFeed::load();  // each its own write, as far apart as a transfer's
    }
}

// Runs only as the helper process of the test below.
TEST(ActivityFeedHelper, Run) {
    const auto where = testing_support::helperReady(kHelperContainer);
    if (!where) GTEST_SKIP() << "helper process only";
    SharedGroup::setContainerOverride(*where);
    platform::notify::setNotifier(std::make_shared<platform::notify::RecordingNotifier>());
    platform::FakeClockScope clock(std::atof(std::getenv(kHelperStart)));
    publishFinished("h-");
    platform::notify::setNotifier(nullptr);
    SharedGroup::setContainerOverride(std::nullopt);
}

TEST_F(ActivityFeedTest, TwoProcessesPublishingAtOnceLoseNoEvent) {
    testing_support::HelperProcess helper(
        "ActivityFeedHelper.Run",
        {std::string(kHelperContainer) + "=" + dir, std::string(kHelperStart) + "=" + std::to_string(start)});
    ASSERT_TRUE(helper.start());
    publishFinished("p-");
    ASSERT_EQ(helper.wait(), 0);

    const auto kept = ids();
    const std::set<std::string> all(kept.begin(), kept.end());
    EXPECT_EQ(kept.size(), 2u * kEventsPerProcess);
    for (const char* prefix : {"h-", "p-"})
        for (int i = 0; i < kEventsPerProcess; ++i) EXPECT_TRUE(all.count(prefix + std::to_string(i))) << prefix << i;
}

}  // namespace
}  // namespace tarrow
