#include "support/extension/bin_support.hpp"
#include "extension/changes/restore_order.hpp"

namespace tarrow::testing_ext {
namespace {

using Deleted = SharedGroup::Deleted;

Deleted folderRecord(const std::string& id, const std::string& path, std::vector<Deleted::Part> parts) {
    return Deleted{id, path, path, true, 0, 0, std::move(parts)};
}
Deleted fileRecord(const std::string& id, const std::string& path, std::vector<Deleted::Part> parts) {
    return Deleted{id, path, path, false, 0, 0, std::move(parts)};
}

TEST(RestoreOrder, DeletedFoldersComeFirstAndOnce) {
    // Docs (two accounts) holds 2024 (g1), which holds r.pdf; s.txt was in o1's Docs.
    const std::vector<Deleted> records = {
        fileRecord("g1:r", "Docs/2024/r.pdf", {{"g1", "r", "y", "r.pdf"}}),
        fileRecord("o1:s", "Docs/s.txt", {{"o1", "s", "od", "s.txt"}}),
        folderRecord("g1:y", "Docs/2024", {{"g1", "y", "d", "2024"}}),
        folderRecord("g1:d", "Docs", {{"g1", "d", "groot", "Docs"}, {"o1", "od", "oroot", "Docs"}}),
        // Same remote id in another account: not the folder r.pdf was in.
        folderRecord("o1:y", "Other", {{"o1", "y", "oroot", "Other"}}),
    };
    struct Case {
        std::vector<std::string> requested;
        std::vector<std::string> order;
    };
    const std::vector<Case> cases = {
        {{"g1:r"}, {"g1:d", "g1:y", "g1:r"}},
        {{"o1:s"}, {"g1:d", "o1:s"}},
        {{"g1:y", "g1:r"}, {"g1:d", "g1:y", "g1:r"}},
        {{"g1:r", "g1:y", "g1:r"}, {"g1:d", "g1:y", "g1:r"}},
        {{"nope"}, {}},
        {{"o1:y", "nope"}, {"o1:y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.requested));
        EXPECT_EQ(restoreOrder(c.requested, records), c.order);
    }
}

// Docs/a.txt was deleted, then Docs moved deeper and was deleted itself: its
// path is now the deeper one, yet it must come back before the file.
TEST(RestoreOrder, AFolderMovedDeeperBeforeItsDeletionStillComesFirst) {
    const std::vector<Deleted> records = {
        folderRecord("g1:d", "X/Y/Docs", {{"g1", "d", "y", "Docs"}}),
        fileRecord("g1:a", "Docs/a.txt", {{"g1", "a", "d", "a.txt"}}),
        fileRecord("g1:b", "b.txt", {{"g1", "b", "groot", "b.txt"}}),
    };
    EXPECT_EQ(restoreOrder({"g1:a"}, records), (std::vector<std::string>{"g1:d", "g1:a"}));
    // Unrelated records still go shallowest first.
    EXPECT_EQ(restoreOrder({"g1:a", "g1:b"}, records), (std::vector<std::string>{"g1:b", "g1:d", "g1:a"}));
}

class RequestsTest : public BinTest {
protected:
    void startWithAnchor() {
        start();
        system->syncWorkingSet();
    }
    // A change enumeration, which first handles the host's requests.
    void pass() {
        system->waitIdle();
        system->syncWorkingSet();
    }
    void request(const char* name, const std::vector<std::string>& ids) {
        write(name, Json(ids).dump());
    }
    bool kept(const std::string& id) {
        return peer(ext).index().turn([&](DriveIndex::State& s) { return s.kept && s.kept->count(id) > 0; });
    }
};

TEST_F(RequestsTest, KeepRunsAfterStopKeeping) {
    startWithAnchor();
    peer(ext).index().setKept({"g1:f2"}, true);
    request(SharedGroup::kUnkeepRequest, {"g1:f2", "g1:f1"});
    request(SharedGroup::kKeepRequest, {"g1:f1"});

    pass();

    EXPECT_TRUE(kept("g1:f1"));
    EXPECT_FALSE(kept("g1:f2"));
    EXPECT_TRUE(logged("stopped keeping 2 items for the app"));
    EXPECT_TRUE(logged("kept 1 items for the app"));
    EXPECT_FALSE(exists(SharedGroup::kUnkeepRequest));
    EXPECT_FALSE(exists(SharedGroup::kKeepRequest));
    // Finder hears of it in the same answer.
    EXPECT_EQ(system->replicaItem("g1:f1")->contentPolicy, fp::ContentPolicy::downloadEagerlyAndKeepDownloaded);
}

// Throws where one line is logged: a step that fails after its work.
class RefusingSink : public platform::CapturingSink {
public:
    explicit RefusingSink(std::string refused) : refused_(std::move(refused)) {}
    void write(const platform::LogLine& line) override {
        CapturingSink::write(line);
        if (line.message == refused_) throw std::runtime_error("log refused");
    }

private:
    std::string refused_;
};

TEST_F(RequestsTest, AStepThatFailsLeavesTheOthersTheirTurn) {
    startWithAnchor();
    EXPECT_EQ(removeCode("g1:f2"), 0);
    logs = std::make_shared<RefusingSink>("stopped keeping 1 items for the app");
    platform::setLogSink(logs);
    request(SharedGroup::kUnkeepRequest, {"g1:f1"});
    request(SharedGroup::kKeepRequest, {"g1:f1"});
    request(SharedGroup::kRestoreRequest, {"g1:f2"});

    pass();

    EXPECT_TRUE(logged("host requests: stop keeping: log refused"));
    EXPECT_TRUE(kept("g1:f1"));
    EXPECT_TRUE(logged("restored 1 of 1 items for the app"));
    EXPECT_FALSE(record("g1:f2"));
    for (const char* name : {SharedGroup::kUnkeepRequest, SharedGroup::kKeepRequest, SharedGroup::kRestoreRequest})
        EXPECT_FALSE(exists(name)) << name;
}

TEST_F(RequestsTest, RestoringAnItemBringsItsDeletedFolderBackFirst) {
    startWithAnchor();
    EXPECT_EQ(removeCode("g1:f1"), 0);
    EXPECT_EQ(removeCode("g1:d1"), 0);
    request(SharedGroup::kRestoreRequest, {"g1:f1"});

    pass();

    EXPECT_TRUE(logged("restored 2 of 1 items for the app"));
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(names("g1:d1"), (std::vector<std::string>{"a.txt", "c.txt"}));
    EXPECT_EQ(g1->live("f1")->parent, "d1");
    EXPECT_FALSE(logged("restored into Tarrow's own folder: the folder it came from has gone"));
    EXPECT_FALSE(exists(SharedGroup::kRestoreRequest));
    system->waitIdle();
    EXPECT_TRUE(system->replicaItem("g1:f1"));
}

TEST_F(RequestsTest, RestoresThatCannotHappenAreLoggedAndTheFileStillGoes) {
    startWithAnchor();
    EXPECT_EQ(removeCode("g1:f2"), 0);
    g1->plan.fail("unbin", StorageFailure(StorageFailure::Kind::unreachable, 503));
    request(SharedGroup::kRestoreRequest, {"nope", "g1:f2"});

    pass();

    EXPECT_TRUE(logged("restored 0 of 2 items for the app"));
    auto failed = "restore failed: " + StorageFailure(StorageFailure::Kind::unreachable, 503).description();
    EXPECT_TRUE(logged(failed));
    EXPECT_TRUE(record("g1:f2"));
    EXPECT_FALSE(exists(SharedGroup::kRestoreRequest));
}

// An entry leaves the location's bin once "deleted.json" has no record of
// it, but not one that went into the bin when the records were read: its
// record may simply not have been written yet.
TEST_F(RequestsTest, TheBinFollowsTheRecordsReadBeforeIt) {
    startWithAnchor();
    auto items = peer(ext).index().turn([](DriveIndex::State& s) { return std::vector{s.items.at("g1:f1")}; });
    peer(ext).recordDeleted("g1:f1", items);
    peer(ext).index().turn([&](DriveIndex::State& s) { s.moveToBin("g1:f1", {"g1:f1"}); });
    peer(ext).index().turn([&](DriveIndex::State& s) { s.moveToBin("g1:f2", {"g1:f2"}); });  // no record
    pass();
    auto signals = workingSetSignals();
    logs->clear();

    pass();
    EXPECT_TRUE(peer(ext).index().turn([&](DriveIndex::State& s) { return s.binnedEntry("g1:f2"); }));
    EXPECT_EQ(workingSetSignals(), signals);
    EXPECT_TRUE(logs->messages().empty());

    clock->advance(1);
    pass();
    EXPECT_FALSE(peer(ext).index().turn([&](DriveIndex::State& s) { return s.binnedEntry("g1:f2"); }));
    EXPECT_TRUE(peer(ext).index().turn([&](DriveIndex::State& s) { return s.binnedEntry("g1:f1"); }));
    EXPECT_GT(workingSetSignals(), signals);
}

// The fake clock's times; once armed, the next reading on the arming thread
// runs `then` after it is taken.
class WatchedClock : public platform::Clock {
public:
    explicit WatchedClock(platform::FakeClock& base) : base_(base) {}
    void arm(std::function<void()> then) {
        std::lock_guard g(m_);
        thread_ = std::this_thread::get_id();
        then_ = std::move(then);
    }
    Date now() override {
        const Date v = base_.now();
        fire();
        return v;
    }
    double monotonic() override {
        const double v = base_.monotonic();
        fire();
        return v;
    }
    bool sleepUntil(double deadline, std::stop_token stop) override { return base_.sleepUntil(deadline, stop); }

private:
    void fire() {
        std::function<void()> then;
        {
            std::lock_guard g(m_);
            if (std::this_thread::get_id() != thread_ || !then_) return;
            then = std::exchange(then_, nullptr);
        }
        then();
    }
    platform::FakeClock& base_;
    std::mutex m_;
    std::thread::id thread_;
    std::function<void()> then_;
};

// An entry that goes into the bin as the pass begins, its record not yet
// written, stays: the pass reads the clock before it reads the records.
TEST_F(RequestsTest, AnEntryBinnedAsThePassReadsTheRecordsStays) {
    startWithAnchor();
    pass();
    auto watched = std::make_shared<WatchedClock>(*clock);
    platform::setClock(watched);
    struct Restore {
        platform::FakeClock& fake;
        ~Restore() { platform::setClock(std::shared_ptr<platform::Clock>(&fake, [](platform::Clock*) {})); }
    } restore{*clock};
    watched->arm([&] {
        peer(ext).index().turn([&](DriveIndex::State& s) { s.moveToBin("g1:f2", {"g1:f2"}); });
        clock->advance(1);
    });

    peer(ext).handleAppRequests();

    EXPECT_TRUE(peer(ext).index().turn([&](DriveIndex::State& s) { return s.binnedEntry("g1:f2"); }));
}

}  // namespace
}  // namespace tarrow::testing_ext
