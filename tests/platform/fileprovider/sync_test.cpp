// The working set: enumerated at start, followed on signals, enumerated
// afresh when the anchor expires.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/platform/fileprovider/system_fixture.hpp"

namespace tarrow::fptest {
namespace {

// Sorted so that a comparison does not depend on the order in which the replica hands out its
// items. Duplicates are kept: an item held twice would make the list longer than expected and fail
// the test.
std::vector<std::string> ids(const std::vector<fp::ItemProperties>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.itemIdentifier);
    std::sort(out.begin(), out.end());
    return out;
}

// Six items: the folder "a" under the root and the files f0 to f4 in it. The folder is added
// before the files that name it as their parent. The expected lists and the counts of five below
// rest on this tree, so a change here has to be carried over to them.
void populateWorkingSet(FakeExtension& e) {
    e.addFolder("a", fp::kRootContainerItemIdentifier, "A");
    for (int i = 0; i < 5; ++i) e.addFile("f" + std::to_string(i), "a", "f" + std::to_string(i) + ".txt", "x");
}

// Blocks until the completion handler has run. The handler refers to the promise on this stack
// frame, so it has to run exactly once; a signal that is never answered hangs the test, since
// there is no time-out. The answer alone does not mean the replica is up to date, which is why
// callers use waitIdle() before they look at it.
std::optional<fp::Error> signalAndWait(fp::Manager& m, const std::string& container) {
    std::promise<std::optional<fp::Error>> answered;
    m.signalEnumeratorForContainerItemIdentifier(container, [&](std::optional<fp::Error> e) { answered.set_value(e); });
    return answered.get_future().get();
}

TEST_F(SystemTest, StartEnumeratesTheWholeWorkingSetPageByPage) {
    start(populateWorkingSet);
    EXPECT_EQ(ids(system->replicaItems()), (std::vector<std::string>{"a", "f0", "f1", "f2", "f3", "f4"}));
    EXPECT_EQ(system->freshEnumerations(), 1);
    EXPECT_EQ(system->workingSetAnchor(), fp::SyncAnchor{ext->anchorText()});
    EXPECT_EQ(ids(system->replicaChildren("a")).size(), 5u);
    EXPECT_TRUE(violations().empty());
}

TEST_F(SystemTest, WorkingSetSignalLeadsToChangesFromTheStoredAnchor) {
    start(populateWorkingSet);
    ext->addFile("g", "a", "g.txt", "new");
    ext->removeItem("f0");
    EXPECT_EQ(signalAndWait(*system->manager(), fp::kWorkingSetContainerItemIdentifier), std::nullopt);
    system->waitIdle();
    // The addition of g and the removal of f0 arrive together in one enumeration of changes. The
    // fresh count stays at the 1 from the start, so the tree was not listed again to find them.
    EXPECT_EQ(system->changeEnumerations(), 1);
    EXPECT_EQ(system->freshEnumerations(), 1);
    EXPECT_TRUE(system->replicaItem("g"));
    EXPECT_FALSE(system->replicaItem("f0"));
    EXPECT_EQ(system->workingSetAnchor(), fp::SyncAnchor{ext->anchorText()});

    // Another container's signal is answered but not followed.
    EXPECT_EQ(signalAndWait(*system->manager(), "a"), std::nullopt);
    system->waitIdle();
    EXPECT_EQ(system->changeEnumerations(), 1);
    EXPECT_EQ(system->signals(), (std::vector<std::string>{fp::kWorkingSetContainerItemIdentifier, "a"}));
}

TEST_F(SystemTest, ExpiredAnchorMakesAFreshEnumerationThatDropsWhatIsGone) {
    start(populateWorkingSet);
    ext->removeItem("f1");
    // Expiring the anchor after the removal means f1 cannot be reported as a change any more. The
    // replica has to notice that f1 is absent from the second fresh enumeration and drop it.
    ext->expireAnchors();
    signalAndWait(*system->manager(), fp::kWorkingSetContainerItemIdentifier);
    system->waitIdle();
    EXPECT_EQ(system->freshEnumerations(), 2);
    EXPECT_FALSE(system->replicaItem("f1"));
    EXPECT_EQ(system->workingSetAnchor(), fp::SyncAnchor{ext->anchorText()});

    // The next signal goes on from the fresh anchor.
    ext->addFile("h", "a", "h.txt", "h");
    signalAndWait(*system->manager(), fp::kWorkingSetContainerItemIdentifier);
    system->waitIdle();
    EXPECT_TRUE(system->replicaItem("h"));
    EXPECT_EQ(system->freshEnumerations(), 2);
    EXPECT_TRUE(system->backgroundErrors().empty());
}

TEST_F(SystemTest, WithoutAManagerTheExtensionGetsNone) {
    options.noManager = true;
    start(populateWorkingSet);
    EXPECT_EQ(ext->manager, nullptr);
    EXPECT_EQ(system->manager(), nullptr);
    EXPECT_EQ(system->freshEnumerations(), 1);
}

TEST_F(SystemTest, TemporaryDirectoryIsTheSystemsOwnOrFailsWhenSwitched) {
    start();
    EXPECT_EQ(system->manager()->temporaryDirectoryURL(), folder + "/tmp");
    // The first system is stopped before the option is switched and another is started, so the
    // same call is seen once returning a path and once throwing.
    system.reset();
    options.temporaryDirectoryFails = true;
    start();
    EXPECT_THROW(system->manager()->temporaryDirectoryURL(), fp::Error);
}

TEST_F(SystemTest, SignalsWaitingWhenTheSystemStopsAreStillAnsweredOnce) {
    start(populate);
    // Kept in a local because another thread resets the system while this test goes on signalling
    // through the manager.
    auto manager = system->manager();
    const std::string ws = fp::kWorkingSetContainerItemIdentifier;
    // The first answer holds the follower, so the next signals wait behind it.
    std::promise<void> holding, release;
    auto released = release.get_future().share();
    manager->signalEnumeratorForContainerItemIdentifier(ws, [&, released](std::optional<fp::Error>) {
        holding.set_value();
        released.wait();
    });
    // Only once the first handler is running is it certain that the 20 signals sent next have to
    // wait behind it.
    holding.get_future().wait();
    constexpr int kWaiting = 20;
    std::atomic<int> answered{0}, failed{0};
    for (int i = 0; i < kWaiting; ++i)
        manager->signalEnumeratorForContainerItemIdentifier(ws, [&](std::optional<fp::Error> e) {
            ++answered;
            if (e) ++failed;
        });

    // The stop needs a thread of its own: the held handler ends only after release.set_value(),
    // and this thread calls that only once it has seen a refusal.
    std::thread stopper([&] { system.reset(); });
    // Once a signal is refused, the stop has begun; probes made before that
    // wait behind the held answer like the others.
    std::atomic<int> probes{0}, refused{0};
    while (refused == 0) {
        ++probes;
        manager->signalEnumeratorForContainerItemIdentifier(ws, [&](std::optional<fp::Error> e) {
            // The conditional picks one of the two counters, so a probe adds to exactly one of
            // them on each answer. How many probes are refused depends on timing, so only the sum
            // of both counters is compared in the end.
            ++(e == fp::Error(fp::providerNotFound) ? refused : answered);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    release.set_value();
    stopper.join();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answered + refused < kWaiting + probes && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above ends as soon as the sum is reached. This pause gives a second answer to the
    // same signal time to arrive, which would push the sum above the expected number.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(answered + refused, kWaiting + probes) << "every signal answered once";
    EXPECT_EQ(failed, 0) << "those received before the stop are answered as received";
}

// A folder's listing reads the tree, then answers late; meanwhile the
// replica learns newer news of an item in it. The listing never undoes it.
TEST_F(SystemTest, AListingAnsweringLateNeverUndoesNewerNews) {
    struct Case {
        std::string name;
        std::function<void()> meanwhile;
        std::function<void()> check;
    };
    auto syncChanges = [&] {
        signalAndWait(*system->manager(), fp::kWorkingSetContainerItemIdentifier);
        system->waitIdle();
    };
    const std::vector<Case> cases = {
        {"renamed by an answer", [&] { system->rename("f1", "renamed.txt"); },
         [&] { EXPECT_EQ(system->replicaItem("f1")->filename, "renamed.txt"); }},
        {"renamed, then the working set synced",
         [&] {
             // Adding an id that exists already stands for a change of that item: here f1 gets a
             // new name, and in the next case a new parent.
             ext->addFile("f1", "a", "renamed.txt", "x");
             syncChanges();
         },
         [&] { EXPECT_EQ(system->replicaItem("f1")->filename, "renamed.txt"); }},
        {"moved out, then the working set synced",
         [&] {
             ext->addFile("f1", fp::kRootContainerItemIdentifier, "f1.txt", "x");
             syncChanges();
         },
         [&] { EXPECT_EQ(system->replicaItem("f1")->parentItemIdentifier, fp::kRootContainerItemIdentifier); }},
        {"deleted, then the working set synced",
         [&] {
             ext->removeItem("f1");
             syncChanges();
         },
         [&] { EXPECT_FALSE(system->replicaItem("f1")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        system.reset();
        start(populateWorkingSet);
        // A page of ten takes all five files, so the one held answer carries the whole folder as
        // it was before the change.
        ext->pageSize = 10;
        ext->breakNext("list", Fault::heldAfterReading);
        // Opening the folder blocks until the listing is answered, so it runs on another thread.
        // The order matters: the fault is set first, the change is made only once the listing is
        // held with the tree already read, and the stale answer is let go last.
        auto listed = std::async(std::launch::async, [&] { return system->openFolder("a"); });
        ext->waitUntilListingHeld();
        c.meanwhile();
        ext->releaseListing();
        EXPECT_EQ(listed.get().size(), 5u);  // the tree as it read it
        c.check();
        EXPECT_TRUE(violations().empty());
    }
}

// The extension may signal the working set while it starts, before the system
// would enumerate by itself.
TEST_F(SystemTest, ASignalWhileTheExtensionStartsIsFollowedAndAnswered) {
    // With the system's own enumeration switched off, the signal sent from the factory is the one
    // thing left that can fill the replica.
    options.enumerateAtStart = false;
    std::atomic<int> answered{0};
    system = std::make_unique<fp::System>(fp::Domain{"dom", "Dom"}, options,
                                          [&](const fp::Domain& d, std::shared_ptr<fp::Manager> m) {
                                              ext = std::make_shared<FakeExtension>(d, m);
                                              // The tree is filled before the signal goes out, so
                                              // whatever the system enumerates because of it
                                              // already holds f3.
                                              populateWorkingSet(*ext);
                                              m->signalEnumeratorForContainerItemIdentifier(
                                                  fp::kWorkingSetContainerItemIdentifier,
                                                  [&](std::optional<fp::Error>) { ++answered; });
                                              return ext;
                                          });
    system->waitIdle();
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(system->workingSetAnchor(), fp::SyncAnchor{ext->anchorText()});
    EXPECT_TRUE(system->replicaItem("f3"));
}

TEST_F(SystemTest, StoppingInvalidatesTheExtensionAndRefusesLaterSignals) {
    start(populateWorkingSet);
    auto manager = system->manager();
    // Both pointers are copied so that the extension and the manager can still be asked after the
    // system is gone.
    auto extension = ext;
    system.reset();
    EXPECT_TRUE(extension->invalidated());
    EXPECT_EQ(signalAndWait(*manager, fp::kWorkingSetContainerItemIdentifier), fp::Error(fp::providerNotFound));
}

}  // namespace
}  // namespace tarrow::fptest
