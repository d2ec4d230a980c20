#include <future>

#include "support/extension/feed_support.hpp"

namespace tarrow::testing_ext {
namespace {


class Thumbnails : public ServingTest {
protected:
    void SetUp() override {
        ServingTest::SetUp();
        g1->seed(remote("pic", "pic.jpg", "groot", false, 1));
        g1->seed(remote("doc", "doc.txt", "groot", false, 10));
        g1->seed(remote("empty", "empty.png", "groot", false, 0));
        g1->seed(remote("dir", "Dir", "groot", true));
        start();
        peer(ext).feedPass();
        system->syncWorkingSet();  // the system knows the items it may be asked to download
    }
    std::size_t downloadsOf(const std::string& id) {
        std::size_t n = 0;
        for (const auto& r : system->downloadRequests()) n += r.identifier == id;
        return n;
    }
};

TEST_F(Thumbnails, EveryIdentifierIsAnsweredAndTheRequestNeverFails) {
    g1->plan.fail("thumbnail:doc", StorageFailure(StorageFailure::Kind::other, 500));
    const std::vector<std::string> ids = {"g1:pic", "g1:doc", "g1:gone", kRoot};
    std::map<std::string, std::optional<std::string>> got;
    std::mutex m;
    std::promise<std::optional<fp::Error>> done;
    auto progress = ext->fetchThumbnailsForItemIdentifiers(
        ids, {64, 64},
        [&](const fp::ItemIdentifier& id, std::optional<std::string> data, std::optional<fp::Error> error) {
            EXPECT_FALSE(error);
            std::lock_guard g(m);
            got[id] = std::move(data);
        },
        [&](std::optional<fp::Error> error) { done.set_value(error); });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(future.get());
    EXPECT_EQ(got, (std::map<std::string, std::optional<std::string>>{
                       {"g1:pic", "image of pic"}, {"g1:doc", std::nullopt}, {"g1:gone", std::nullopt}, {kRoot, std::nullopt}}));
    EXPECT_EQ(progress->totalUnitCount(), 4);
    EXPECT_EQ(progress->completedUnitCount(), 4);
    EXPECT_TRUE(logged("thumbnails: 4 at 64pt in 0 ms"));
    // Only the two files the index holds reached the store.
    auto asked = g1->plan.args("thumbnail");
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"doc", "pic"}));

    // The kept preview serves every later size; the failed one is asked again.
    auto again = system->thumbnails({"g1:pic", "g1:doc"}, {1024, 768});
    EXPECT_EQ(again.at("g1:pic"), "image of pic");
    EXPECT_EQ(again.at("g1:doc"), std::nullopt);
    EXPECT_EQ(g1->plan.args("thumbnail").size(), 3u);
}

TEST_F(Thumbnails, AWideThumbnailOfAFileStartsItsFetchAhead) {
    struct Case {
        std::string id;
        fp::Size size;
        std::size_t downloads;
    };
    for (const auto& c : std::vector<Case>{{"g1:pic", {511.9, 600}, 0},
                                           {"g1:pic", {512, 10}, 1},
                                           {"g1:dir", {1024, 1024}, 0},  // a folder
                                           {"g1:empty", {1024, 1024}, 0}}) {
        system->thumbnails({c.id}, c.size);
        EXPECT_EQ(downloadsOf(c.id), c.downloads) << c.id << " at " << c.size.width;
    }
    EXPECT_TRUE(logged("selected: fetching 1 bytes ahead"));
    // The system fetched the selected file whole, as a person's fetch.
    system->waitIdle();
    EXPECT_EQ(system->replicaFile("g1:pic").has_value(), true);
}

// A manager that cannot take a download request.
class RefusingManager : public fp::Manager {
public:
    void signalEnumeratorForContainerItemIdentifier(const fp::ItemIdentifier&, fp::ErrorHandler) override {}
    void requestDownloadForItemWithIdentifier(const fp::ItemIdentifier&, std::optional<fp::Range>,
                                              fp::ErrorHandler) override {
        throw std::runtime_error("no downloads now");
    }
    std::string temporaryDirectoryURL() override { return "/nonexistent"; }
};

TEST_F(Thumbnails, AFetchedPreviewIsAnsweredWhenFetchAheadOfItsFileFails) {
    auto other = std::make_shared<FileProviderExtension>(fp::Domain{"other", "Tarrow"},
                                                         std::make_shared<RefusingManager>());
    peer(other).setStoreBuilder([this](const SharedGroup::Account&, FileProviderExtension::TokenFn,
                                       FileProviderExtension::RefusedFn) { return g1; });
    (void)peer(other).loadRuntimes();
    peer(other).index().turn([](DriveIndex::State& s) {
        s.put("g1", remote("pic", "pic.jpg", "groot", false, 1), "groot");
        s.refresh(true);
        return true;
    });
    EXPECT_EQ(peer(other).thumbnailOne("g1:pic", 1024), "image of pic");
    EXPECT_TRUE(logged("selected fetch ahead failed: no downloads now"));
}

}  // namespace
}  // namespace tarrow::testing_ext
