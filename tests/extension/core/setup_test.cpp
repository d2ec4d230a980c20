#include <future>

#include "backends/google/google_drive_api.hpp"
#include "backends/stores.hpp"
#include "support/extension/extension_support.hpp"
#include "platform/files.hpp"

namespace tarrow::testing_ext {
namespace {

class StartUp : public ExtensionTest {
protected:
    std::string indexFile(const std::string& domain) { return ExtensionTestPeer::indexFileName(domain); }
};

TEST_F(StartUp, IndexFileNameKeepsTheDomainOneName) {
    EXPECT_EQ(ExtensionTestPeer::indexFileName("dom.main"), "index2-dom.main.json");
    EXPECT_EQ(ExtensionTestPeer::indexFileName("a/../b"), "index2-a%2F..%2Fb.json");
    EXPECT_EQ(ExtensionTestPeer::indexFileName(std::string("a\0b", 3)), "index2-a%00b.json");
    // Distinct domains never share a file.
    EXPECT_NE(ExtensionTestPeer::indexFileName("a%2Fb"), ExtensionTestPeer::indexFileName("a/b"));
}

TEST_F(StartUp, IndexFromAGoodFileCarriesCursorsOver) {
    DriveIndex::State saved;
    saved.generation = 40;
    saved.floor = 3;
    DriveIndex::Account acc;
    acc.root = "groot";
    acc.order = 1;
    acc.cursor = "cursor-9";
    acc.listed.insert("groot");
    saved.accounts["g1"] = acc;
    write(indexFile("dom/x"), saved.encode());

    ext = std::make_shared<FileProviderExtension>(fp::Domain{"dom/x", "Tarrow"}, nullptr);
    auto [generation, cursor] = peer(ext).index().turn([](DriveIndex::State& s) {
        return std::pair{s.generation, s.accounts.at("g1").cursor};
    });
    EXPECT_EQ(generation, 40);
    EXPECT_EQ(cursor, "cursor-9");
    EXPECT_EQ(peer(ext).index().file(), path("index2-dom%2Fx.json"));
}

TEST_F(StartUp, UnusableIndexFileStartsFreshAndIsLeftAlone) {
    DriveIndex::State old;
    old.schema = 1;
    old.accounts["g1"] = DriveIndex::Account{};
    const auto fresh = DriveIndex::State::fresh(clock->now());
    for (std::optional<std::string> bytes : {std::optional<std::string>(old.encode()),
                                             std::optional<std::string>("not json"), std::optional<std::string>()}) {
        const std::string name = indexFile("dom");
        if (bytes) write(name, *bytes);
        else std::filesystem::remove(path(name));
        ext = std::make_shared<FileProviderExtension>(fp::Domain{"dom", "Tarrow"}, nullptr);
        // Generation and floor may start past fresh's: the mark file of the
        // previous round's index reserved generations it may have handed out.
        bool isFresh = peer(ext).index().turn([&](DriveIndex::State& s) {
            DriveIndex::State same = s;
            same.generation = fresh.generation;
            same.floor = fresh.floor;
            return same == fresh && s.generation >= fresh.generation && s.floor == s.generation;
        });
        EXPECT_TRUE(isFresh) << bytes.value_or("(missing)");
        EXPECT_FALSE(peer(ext).index().saveScheduled());
        EXPECT_EQ(read(name), bytes.value_or("<missing>"));
        ext.reset();
    }
}

TEST_F(StartUp, SetUpInstallsHooksAndInvalidateEndsTheFeedDuringItsSleep) {
    GoogleDriveAPI::setLog({});
    ext = makeWithFakes();
    peer(ext).setLogHooks(&installServiceLogHooks);
    writeAccounts({account("g1", "google", 1)});
    // Finder has seen this format: no folder is sent again, so the feed is the only sleeper.
    write("finder-format-told", "6");
    peer(ext).setUp();
    EXPECT_TRUE(logged("location started for dom"));
    ASSERT_TRUE(GoogleDriveAPI::log());
    GoogleDriveAPI::log()("hello");
    EXPECT_TRUE(logged("google hello"));

    // The first pass loaded the runtimes, then the feed sleeps.
    clock->waitForSleepers(1);
    EXPECT_EQ(built.load(), 1);
    ext->invalidate();
    EXPECT_TRUE(peer(ext).watcherEndsWithin(std::chrono::seconds(5)));

    // The watcher held the extension only while running, and the start-up
    // preview sweep holds it only for a moment: nothing keeps it now.
    std::weak_ptr<FileProviderExtension> weak = ext;
    ext.reset();
    waitUntil([&] { return weak.expired(); }, "the extension released");
}

TEST_F(StartUp, WatcherOfAReleasedExtensionDoesNothing) {
    auto e = makeWithFakes();
    writeAccounts({account("g1", "google", 1)});
    std::weak_ptr<FileProviderExtension> weak = e;
    e.reset();
    ExtensionTestPeer::watch(weak);  // returns at once
    EXPECT_EQ(built.load(), 0);
}

}  // namespace
}  // namespace tarrow::testing_ext
