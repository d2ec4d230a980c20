#include <chrono>
#include <thread>

#include "support/extension/extension_support.hpp"

namespace tarrow::testing_ext {
namespace {


long lookupCode(fp::System& system, const std::string& id) {
    try {
        system.lookup(id);
    } catch (const fp::Error& e) {
        return e.code();
    }
    ADD_FAILURE() << "no error for " << id;
    return 0;
}

class ThroughSystem : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        writeAccounts({account("g1", "google", 1, "groot"), account("o1", "onedrive", 2, "oroot")});
        // Finder has seen this format: no folders are sent again at start.
        write("finder-format-told", "6");
    }
    // The watcher's first pass has loaded both accounts and the feed sleeps.
    void startAndSettle() {
        startSystem();
        clock->waitForSleepers(1);
        waitUntil([&] {
            return built.load() == 2 &&
                   peer(ext).index().turn([](DriveIndex::State& s) { return s.accountKeys().size(); }) == 2;
        });
    }
    std::size_t workingSetSignals() {
        system->waitIdle();
        std::size_t n = 0;
        for (const auto& s : system->signals()) n += s == kWorkingSet;
        return n;
    }
    // For what other threads do in real time; bounded.
    static void waitUntil(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never met";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

TEST_F(ThroughSystem, LooksItemsUp) {
    startAndSettle();
    auto root = system->lookup(kRoot);
    EXPECT_EQ(root.filename, "Tarrow");
    EXPECT_EQ(root.capabilities, 3u);
    EXPECT_EQ(root.contentType, "public.folder");
    EXPECT_EQ(system->lookup(fp::kTrashContainerItemIdentifier).filename, "Trash");

    store("g1")->put(remote("f", "report.pdf", "groot"));
    auto file = system->lookup("g1:f");
    EXPECT_EQ(file.parentItemIdentifier, kRoot);
    EXPECT_EQ(file.contentType, "com.adobe.pdf");
    EXPECT_EQ(file.documentSize, 5);
    EXPECT_EQ(file.itemVersion.contentVersion, "rev-f");
    EXPECT_EQ(file.itemVersion.metadataVersion, "6|report.pdf|NSFileProviderRootContainerItemIdentifier|false");
    EXPECT_EQ(file.userInfo->at("account"), fp::UserInfoValue("g1"));

    EXPECT_EQ(lookupCode(*system, "nocolon"), fp::noSuchItem);
    EXPECT_EQ(lookupCode(*system, "g1:gone"), fp::noSuchItem);
    EXPECT_EQ(lookupCode(*system, "zz:f"), fp::notAuthenticated);
    store("o1")->plan.fail("item", StorageFailure(StorageFailure::Kind::quota, 403), 1);
    EXPECT_EQ(lookupCode(*system, "o1:x"), fp::insufficientQuota);
    store("o1")->plan.fail("item", StorageFailure(StorageFailure::Kind::throttled, 429), 1);
    EXPECT_EQ(lookupCode(*system, "o1:x"), fp::serverUnreachable);
}

TEST_F(ThroughSystem, WorkingSetIsSignalledWhenTheAccountListChangesTheIndex) {
    startAndSettle();
    waitUntil([&] { return workingSetSignals() == 1; });  // the first load added both accounts
    peer(ext).loadRuntimes();
    EXPECT_EQ(workingSetSignals(), 1u);  // nothing changed
    writeAccounts({account("g1", "google", 1, "groot")});
    peer(ext).loadRuntimes();
    EXPECT_EQ(workingSetSignals(), 2u);
}

TEST_F(ThroughSystem, ADomainWithoutManagerStillStarts) {
    options.noManager = true;
    startAndSettle();
    EXPECT_EQ(peer(ext).manager(), nullptr);
    EXPECT_EQ(peer(ext).loadRuntimes().size(), 2u);
    EXPECT_TRUE(system->signals().empty());
    store("g1")->put(remote("f", "a.txt", "groot"));
    EXPECT_EQ(system->lookup("g1:f").filename, "a.txt");
}

TEST(CompleteWhenDone, CompletesAfterTheBodyWhateverItsOutcome) {
    auto progress = fp::Progress::withTotalUnitCount(1);
    bool finishedInside = true;
    completeWhenDone(progress, [&] { finishedInside = progress->isFinished(); });
    EXPECT_FALSE(finishedInside);
    EXPECT_TRUE(progress->isFinished());

    auto failing = fp::Progress::withTotalUnitCount(1);
    EXPECT_THROW(completeWhenDone(failing, [] { throw std::runtime_error("body"); }), std::runtime_error);
    EXPECT_TRUE(failing->isFinished());
}

TEST(ReplyError, EveryFailureBecomesAnErrorObject) {
    auto reply = [](auto error) { return replyError(std::make_exception_ptr(error)); };
    EXPECT_EQ(reply(StorageFailure(StorageFailure::Kind::notFound, 404)), fp::Error(fp::noSuchItem));
    EXPECT_EQ(reply(fp::Error::cocoa(fp::fileWriteNoPermission)), fp::Error::cocoa(fp::fileWriteNoPermission));
    EXPECT_EQ(reply(platform::Cancelled()), fp::Error(fp::kCocoaErrorDomain, 3072));
    EXPECT_EQ(reply(std::system_error(ENOSPC, std::generic_category())), fp::Error("NSPOSIXErrorDomain", ENOSPC));
    EXPECT_EQ(reply(std::runtime_error("x")).domain(), "TarrowDrive");
}

}  // namespace
}  // namespace tarrow::testing_ext
