/*
 * Exercises the store that keeps previews of drive entries on disk: how files are named, when the
 * account is asked for a thumbnail, which files give way, and how a sweep fetches many at once.
 * The fixture puts one in-memory account behind a real extension, so a request goes from an entry
 * through the preview store to that account and ends as a file. Tests steer the account through
 * its plan, which records calls, injects failures and holds calls at a gate.
 */
#include <filesystem>
#include <thread>

#include "extension/core/preview_store.hpp"
#include "platform/files.hpp"
#include "support/extension/feed_support.hpp"

namespace tarrow::testing_ext {
namespace {

// Builds an entry the account knows nothing of, which is enough to test naming. The defaults give
// a non-empty file, since a sweep passes over folders and empty files.
DriveIndex::Shown shown(const std::string& id, const std::string& name, std::int64_t size = 100,
                        const std::string& revision = "r1", bool folder = false) {
    DriveIndex::Shown e;
    e.id = id;
    e.name = name;
    e.size = size;
    e.revision = revision;
    e.isFolder = folder;
    return e;
}

class Previews : public ExtensionTest {
protected:
    void SetUp() override {
        ExtensionTest::SetUp();
        writeAccounts({account("g1", "google", 1, "groot")});
        serving = std::make_shared<MemoryStore>("groot");
        ext = std::make_shared<FileProviderExtension>(fp::Domain{"dom", "Tarrow"}, nullptr);
        // The builder hands out the same store whatever account it is given, so the test and the
        // extension see the same seeded items and recorded calls.
        peer(ext).setStoreBuilder([this](const SharedGroup::Account&, FileProviderExtension::TokenFn,
                                         FileProviderExtension::RefusedFn) { return serving; });
    }
    PreviewStore& store() { return *peer(ext).previews(); }
    // The entry, whose item the account holds.
    DriveIndex::Shown held(const std::string& id, const std::string& name, std::int64_t size = 100,
                           const std::string& revision = "r1", bool folder = false) {
        auto e = shown(id, name, size, revision, folder);
        // The account knows its items by the remote part of the id: "g1:p" is seeded as "p".
        serving->seed(remote(std::string(e.remote()), name, "groot", folder, size));
        return e;
    }
    bool kept(const DriveIndex::Shown& e) { return platform::files::exists(store().fileURL(e)); }
    std::vector<std::string> sweepLines() {
        std::vector<std::string> out;
        for (const auto& m : logs->messages())
            if (m.rfind("previews: ", 0) == 0) out.push_back(m);
        return out;
    }

    std::shared_ptr<MemoryStore> serving;
};

TEST_F(Previews, FileNamesAreTheEntryAndRevisionInFileSafeBase64) {
    // The encoded text is the id, "@" and the revision: "ZzE6" is "g1:", "YWJj" is "abc" and
    // "QHIx" is "@r1".
    EXPECT_EQ(PreviewStore::fileName(shown("g1:abc", "a.jpg", 1, "r1")), "ZzE6YWJjQHIx.img");
    // "+", "/" and "=" of the encoding become "-", "_" and nothing.
    EXPECT_EQ(PreviewStore::fileName(shown("g1:>>>", "a.jpg", 1, "???")), "ZzE6Pj4-QD8_Pw.img");
    EXPECT_EQ(store().fileURL(shown("g1:abc", "a.jpg", 1, "r1")), path("Previews/ZzE6YWJjQHIx.img"));
}

TEST_F(Previews, APreviewIsFetchedOncePerRevisionAndKept) {
    auto v1 = held("g1:p", "p.jpg", 100, "r1");
    EXPECT_EQ(store().preview(v1, *serving), "image of p");
    EXPECT_EQ(store().preview(v1, *serving), "image of p");  // from disk
    EXPECT_EQ(serving->plan.args("thumbnail"), std::vector<std::string>{"p"});
    std::vector<std::string> pixels;
    for (const auto& c : serving->plan.calls()) pixels.push_back(c.detail);
    EXPECT_EQ(pixels, std::vector<std::string>{"@1600"});

    // Items whose ids begin like this one's, one of them with "@" next.
    auto other = held("g1:pp", "pp.jpg", 100, "r1");
    // The text "g1:p@" also begins this item's id, so removing old revisions of p by that prefix
    // alone would take this preview too.
    auto at = held("g1:p@q", "at.jpg", 100, "r0");
    EXPECT_EQ(store().preview(other, *serving), "image of pp");
    EXPECT_EQ(store().preview(at, *serving), "image of p@q");

    auto v2 = held("g1:p", "p.jpg", 100, "r2");
    EXPECT_EQ(store().preview(v2, *serving), "image of p");
    EXPECT_EQ(serving->plan.args("thumbnail").size(), 4u);
    EXPECT_FALSE(kept(v1));  // a new revision's preview replaces the old one's
    EXPECT_TRUE(kept(v2));
    EXPECT_TRUE(kept(other));
    EXPECT_TRUE(kept(at));
    EXPECT_TRUE(store().running().empty());
}

TEST_F(Previews, TheFolderKeepsToItsLimitByRemovingTheOldestPreviews) {
    namespace fs = std::filesystem;
    // Each preview is "image of x": 10 bytes; the folder takes 25.
    PreviewStore small(path("Small"), 25);
    auto a = held("g1:a", "a.jpg"), b = held("g1:b", "b.jpg"), c = held("g1:c", "c.jpg"),
         d = held("g1:d", "d.jpg");
    auto age = [&](const DriveIndex::Shown& e, int hours) {
        // Removal goes by the file's modification time, set by hand here because files written
        // moments apart could carry nearly equal times.
        fs::last_write_time(small.fileURL(e), fs::file_time_type::clock::now() - std::chrono::hours(hours));
    };
    ASSERT_TRUE(small.preview(b, *serving));
    ASSERT_TRUE(small.preview(a, *serving));
    age(a, 3);  // written first, though stored second
    age(b, 2);
    ASSERT_TRUE(small.preview(c, *serving));  // 30 bytes: the oldest goes
    EXPECT_FALSE(platform::files::exists(small.fileURL(a)));
    EXPECT_TRUE(platform::files::exists(small.fileURL(b)));
    EXPECT_TRUE(platform::files::exists(small.fileURL(c)));
    // Puts c between b, two hours old, and d, about to be written: the next removal must take b
    // and leave 20 bytes.
    age(c, 1);
    ASSERT_TRUE(small.preview(d, *serving));
    EXPECT_FALSE(platform::files::exists(small.fileURL(b)));
    EXPECT_TRUE(platform::files::exists(small.fileURL(c)));
    EXPECT_TRUE(platform::files::exists(small.fileURL(d)));

    // A preview larger than the whole limit is still kept, alone.
    PreviewStore tiny(path("Tiny"), 5);
    ASSERT_TRUE(tiny.preview(a, *serving));
    ASSERT_TRUE(tiny.preview(b, *serving));
    // Ten bytes exceed the limit of five in any case, so storing b removes a but spares the file
    // just written.
    EXPECT_FALSE(platform::files::exists(tiny.fileURL(a)));
    EXPECT_EQ(tiny.preview(b, *serving), "image of b");
    EXPECT_EQ(std::distance(fs::directory_iterator(path("Tiny")), fs::directory_iterator()), 1);
}

TEST_F(Previews, AnswersWithoutDataAreNotKeptAndAskedAgain) {
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> answers = {
        {"empty", [&](const std::string& id) { serving->preview(id, std::string()); }},
        {"none", [&](const std::string& id) { serving->preview(id, std::nullopt); }},
        {"fails",
         [&](const std::string& id) {
             serving->plan.fail("thumbnail:" + id, StorageFailure(StorageFailure::Kind::other, 500));
         }},
    };
    for (const auto& [what, answer] : answers) {
        SCOPED_TRACE(what);
        auto e = held("g1:q-" + what, "q.png");
        answer(std::string(e.remote()));
        EXPECT_EQ(store().preview(e, *serving), std::nullopt);
        EXPECT_FALSE(kept(e));
        EXPECT_EQ(store().preview(e, *serving), std::nullopt);
        auto asked = serving->plan.args("thumbnail");
        // Two requests make two calls, so a miss is not remembered. The entry must also leave the
        // running list after a failure.
        EXPECT_EQ(std::count(asked.begin(), asked.end(), e.remote()), 2);
        EXPECT_TRUE(store().running().empty());
    }
}

TEST_F(Previews, ASweepRunsAtMostFourFetchesAtOnceAndCountsWhatItKept) {
    std::vector<DriveIndex::Shown> images;
    for (int i = 0; i < 10; ++i) images.push_back(held("g1:i" + std::to_string(i), "i.heic"));
    serving->plan.fail("thumbnail:i2", StorageFailure(StorageFailure::Kind::other, 500));
    serving->preview("i7", std::nullopt);
    serving->plan.close("thumbnail");
    // The sweep needs its own thread: prefetch returns only when its fetches are done, and the
    // closed gate would block this one.
    std::thread sweep([&] { store().prefetch(ext, images); });
    waitUntil([&] { return serving->plan.waiting() == 4; }, "four fetches at the gate");
    // Gives a wrongly started fifth fetch time to arrive; mostWaiting below checks the peak of the
    // whole run.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(serving->plan.waiting(), 4);  // no fifth while four run
    serving->plan.open("thumbnail");
    sweep.join();
    EXPECT_EQ(serving->plan.mostWaiting(), 4);
    EXPECT_EQ(serving->plan.args("thumbnail").size(), 10u);
    // Ten were tried, i2 failed and i7 had no preview, which leaves eight. The sweep was held for
    // at least 20 real milliseconds yet reports 0, so its time does not come from the real clock.
    EXPECT_EQ(sweepLines(), std::vector<std::string>{"previews: 8 of 10 kept in 0 ms"});
}

TEST_F(Previews, EndingTheBackgroundWorkStopsSweepsUnderWayQuietlyAndStartsNoMore) {
    std::vector<DriveIndex::Shown> images;
    for (int i = 0; i < 6; ++i) images.push_back(held("g1:i" + std::to_string(i), "i.png"));
    serving->plan.close("thumbnail");
    peer(ext).sweepPreviews(images);
    waitUntil([&] { return serving->plan.waiting() == 4; }, "four fetches at the gate");
    // The gate is still closed, so the sweep can end only if its four waiting calls are broken
    // off.
    ext->endBackground();  // returns once the sweep has given up
    EXPECT_EQ(serving->plan.waiting(), 0);
    EXPECT_EQ(serving->plan.args("thumbnail").size(), 4u);  // the last two never started
    EXPECT_TRUE(sweepLines().empty());
    // With the gate open a new sweep could fetch freely, so the unchanged count shows that none
    // begins.
    serving->plan.open("thumbnail");
    peer(ext).sweepPreviews(images);
    ext->endBackground();
    EXPECT_EQ(serving->plan.args("thumbnail").size(), 4u);
}

TEST_F(Previews, ASweepTakesOnlyMissingPreviewsOfImagesFilmsSoundAndPDFs) {
    auto had = held("g1:had", "had.png");
    store().preview(had, *serving);
    // The entry zz:x has to stay last, since pop_back below removes it.
    std::vector<DriveIndex::Shown> entries = {
        held("g1:jpg", "a.JPG"),  held("g1:mov", "b.mov"),           held("g1:mp3", "c.mp3"),
        held("g1:pdf", "d.pdf"),  held("g1:txt", "e.txt"),           held("g1:none", "README"),
        held("g1:zzz", "f.zzz"),  held("g1:dir", "g.jpg", 0, "", true), held("g1:empty", "h.png", 0),
        had,                       held("zz:x", "x.png"),  // an account without a runtime: not kept
    };
    // Five entries qualify: jpg, mov, mp3, pdf and zz:x. The text file, the names with no ending
    // or an unknown one, the folder, the empty file and the preview already on disk are passed
    // over. Case does not matter, as a.JPG shows.
    store().prefetch(ext, entries);
    auto asked = serving->plan.args("thumbnail");
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"had", "jpg", "mov", "mp3", "pdf"}));
    EXPECT_EQ(sweepLines(), std::vector<std::string>{"previews: 4 of 5 kept in 0 ms"});

    // Only the entry whose account failed is still missing; it is tried again.
    store().prefetch(ext, entries);
    // The retry ends for want of a runtime before it reaches the store, so the count stays at
    // five.
    EXPECT_EQ(serving->plan.args("thumbnail").size(), 5u);
    EXPECT_EQ(sweepLines().back(), "previews: 0 of 1 kept in 0 ms");
    // Nothing left to sweep: no line at all.
    entries.pop_back();
    logs->clear();
    store().prefetch(ext, entries);
    EXPECT_TRUE(sweepLines().empty());
}

TEST_F(Previews, ASweepOfTheWholeIndexStopsWhenTheExtensionIsGone) {
    // Loading first gives the index its g1 account and the sweep a runtime to fetch through.
    peer(ext).loadRuntimes();
    peer(ext).index().turn([](DriveIndex::State& s) {
        RemoteItem r = remote("p", "p.png", "groot", false, 10);
        s.put("g1", r, "groot");
        s.rebuild(true);
    });
    std::weak_ptr<FileProviderExtension> weak = ext;
    store().prefetch(weak, std::nullopt);
    EXPECT_EQ(serving->plan.args("thumbnail"), std::vector<std::string>{"p"});

    // Taken before the reset, while there is still an extension to ask. The sweep holds only a
    // weak pointer and fetches nothing once that has expired.
    auto previews = peer(ext).previews();
    ext.reset();
    previews->prefetch(weak, std::vector<DriveIndex::Shown>{held("g1:q", "q.png")});
    EXPECT_EQ(serving->plan.args("thumbnail").size(), 1u);
}

}  // namespace
}  // namespace tarrow::testing_ext
