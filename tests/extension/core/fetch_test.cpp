#include <algorithm>
#include <filesystem>

#include "support/extension/extension_support.hpp"
#include "shared/activity_feed.hpp"

namespace tarrow::testing_ext {
namespace {

// One piece is 4194304 bytes (4 MiB). The literal offsets in the tests depend on it: 4997120 +
// 4194304 = 9191424, and 25165824 is six pieces.
constexpr std::int64_t kPiece = PieceReader::kPieceSize;
constexpr std::int64_t kMemoryLimit = ExtensionTestPeer::kWholeInMemoryLimit;
using Kind = StorageFailure::Kind;

// A manager whose temporary folder the test chooses (or that has none).
class TempManager : public fp::Manager {
public:
    explicit TempManager(std::string folder) : folder_(std::move(folder)) {}
    // Signals and download requests are dropped without calling their handlers, so in these tests
    // nothing is fetched because the manager asked for it.
    void signalEnumeratorForContainerItemIdentifier(const fp::ItemIdentifier&, fp::ErrorHandler) override {}
    void requestDownloadForItemWithIdentifier(const fp::ItemIdentifier&, std::optional<fp::Range>,
                                              fp::ErrorHandler) override {}
    std::string temporaryDirectoryURL() override {
        if (fails) throw fp::Error(fp::cannotSynchronize);
        return folder_;
    }
    // Makes temporaryDirectoryURL throw, which is how a test reaches the fallback folder. It is
    // atomic so that it can be flipped while other threads use the manager.
    std::atomic<bool> fails{false};

private:
    std::string folder_;
};

// What a whole-file fetch handed to its completion callback. On failure the error is set, and url
// and item stay empty.
struct WholeAnswer {
    std::optional<std::string> url;
    fp::ItemPtr item;
    std::optional<fp::Error> error;
};
struct PartAnswer {
    std::optional<std::string> url;
    fp::ItemPtr item;
    // Location and length, not lower and upper as in ByteRange: {4997120, 7585792} ends at byte
    // 12582912. A failed fetch leaves {0, 0}.
    fp::Range range;
    std::optional<fp::Error> error;
};

class FetchTest : public ExtensionTest {
protected:
    // The order matters: the base class provides dir, the account must be written before the
    // extension looks for it, and the store builder must be in place before the first fetch needs
    // a store. The builder hands out the same MemoryStore whatever the account, so a test can add
    // files and count reads on contents.
    void SetUp() override {
        ExtensionTest::SetUp();
        writeAccounts({account("g1", "google", 1, "groot")});
        temp = dir + "/tmp";
        std::filesystem::create_directories(temp);
        contents = std::make_shared<MemoryStore>("groot");
        manager = std::make_shared<TempManager>(temp);
        ext = std::make_shared<FileProviderExtension>(fp::Domain{"dom", "Tarrow"}, manager);
        peer(ext).setStoreBuilder([this](const SharedGroup::Account&, FileProviderExtension::TokenFn,
                                         FileProviderExtension::RefusedFn) { return contents; });
    }
    // Waits until nothing sleeps on the test clock any more, because the fixture's members are
    // destroyed right after TearDown returns.
    void TearDown() override {
        ExtensionTest::TearDown();
        waitUntil([&] { return clock->sleepers() == 0; }, "watchdogs gone");
    }

    // Runs the fetch on the calling thread and returns what the callback received. The callback
    // writes to locals by reference, so it has to run before fetchTask returns; the count checks
    // that it ran exactly once by then.
    WholeAnswer fetchWhole(const std::string& id) {
        WholeAnswer answer;
        int calls = 0;
        peer(ext).fetchTask(id, [&](std::optional<std::string> url, fp::ItemPtr item, std::optional<fp::Error> error) {
            ++calls;
            answer = {std::move(url), std::move(item), std::move(error)};
        });
        EXPECT_EQ(calls, 1);
        return answer;
    }
    // The same pattern as fetchWhole for a range. It blocks until the answer is there, so tests
    // that close a gate in the store must call it from a second thread. The materialization flags
    // are ignored.
    PartAnswer fetchPart(const std::string& id, std::int64_t location, std::int64_t length,
                         std::int64_t alignment = 4096) {
        PartAnswer answer;
        int calls = 0;
        peer(ext).partTask(
            id, {location, length}, alignment,
            [&](std::optional<std::string> url, fp::ItemPtr item, fp::Range range, fp::MaterializationFlags,
                std::optional<fp::Error> error) {
                ++calls;
                answer = {std::move(url), std::move(item), range, std::move(error)};
            });
        EXPECT_EQ(calls, 1);
        return answer;
    }
    // Returns the half-open range [lower, upper) of a file. A partial answer's file is addressed
    // by offsets in the full document, not from the start of the answer. A file that ends before
    // upper gives a marker text, so the comparison fails with a readable reason instead of substr
    // throwing or cutting short.
    std::string bytesAt(const std::string& url, std::int64_t lower, std::int64_t upper) {
        auto bytes = platform::files::readFile(url).value_or("");
        if (static_cast<std::int64_t>(bytes.size()) < upper) return "<short file>";
        return bytes.substr(static_cast<std::size_t>(lower), static_cast<std::size_t>(upper - lower));
    }
    // Counts direct entries of the temporary folder; the default-constructed iterator is the end
    // of the listing.
    std::size_t filesInTemp() {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(temp), {}));
    }
    std::shared_ptr<PieceReader> reader() { return peer(ext).runtime("g1").reader; }
    std::optional<ActivityFeed::Event> activity(const std::string& id) {
        for (const auto& e : ActivityFeed::load())
            if (e.id == id) return e;
        return std::nullopt;
    }
    void markRange(const std::string& id, std::int64_t location, std::int64_t length) {
        peer(ext).markAheadRange(id, {location, length});
    }
    // Backdates the mark by age, measured on the test clock, so that expiry can be tested without
    // waiting.
    void markWhole(const std::string& id, double age) {
        peer(ext).markAheadItem(id, clock->now() - age);
    }
    // A feeder job that is outstanding under `key`, so its end can be seen.
    void outstanding(const std::string& id, std::optional<fp::Range> range) {
        // The callback accepts any arguments and does nothing, so the job stays outstanding until
        // a matching fetch ends it.
        peer(ext).feeder().add({AheadFeeder::Job{id, range}}, [](auto&&...) {});
    }
    // A whole-file job's key is the item identifier alone; a range job's key adds the range, as in
    // "g1:big#0+25165824".
    bool isOutstanding(const std::string& key) { return peer(ext).feeder().outstanding().count(key) > 0; }

    std::string temp;
    std::shared_ptr<MemoryStore> contents;
    std::shared_ptr<TempManager> manager;
};

// The sizes sit on both sides of each boundary: the limit itself is still read in one go, one byte
// more is downloaded, and an empty file goes the download way too.
TEST_F(FetchTest, WholeFilesUpTo32MiBAreReadAndLargerOrEmptyOnesDownloaded) {
    struct Case {
        std::int64_t size;
        bool read;
    };
    for (auto [size, read] : {Case{1, true}, {kMemoryLimit, true}, {kMemoryLimit + 1, false}, {0, false}}) {
        SCOPED_TRACE(size);
        const std::string remote = "f" + std::to_string(size), id = "g1:" + remote;
        // The qualified name is needed because the local string remote hides the helper function
        // of the same name.
        contents->put(testing_ext::remote(remote, "file " + std::to_string(size), "groot", false, size));
        // The store's counters run on through the whole table, so each case compares against the
        // count before its own fetch.
        auto downloadsBefore = contents->plan.count("download");
        auto answer = fetchWhole(id);
        ASSERT_FALSE(answer.error) << answer.error->what();
        ASSERT_TRUE(answer.url);
        EXPECT_EQ(std::filesystem::path(*answer.url).parent_path(), temp);
        EXPECT_EQ(platform::files::fileSize(*answer.url), static_cast<std::uint64_t>(size));
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, up
        // to 32 MiB each.
        EXPECT_TRUE(bytesAt(*answer.url, 0, size) == contentOf(remote, 0, size));
        EXPECT_EQ(answer.item->itemIdentifier(), id);
        EXPECT_EQ(contents->reads(remote), (read ? std::vector<ByteRange>{{0, size}} : std::vector<ByteRange>{}));
        EXPECT_EQ(contents->plan.count("download") - downloadsBefore, read ? 0 : 1);
        EXPECT_TRUE(logged("whole file: " + std::to_string(size) + " bytes in 0 ms"));

        auto event = activity("d-" + id);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->name, "file " + std::to_string(size));
        EXPECT_EQ(event->kind, "download");
        EXPECT_EQ(event->progress, 1.0);
        EXPECT_EQ(event->bytes, size);
        EXPECT_TRUE(event->done);
        // The event carries the test clock's time, and that clock does not move during the fetch,
        // which is also why the log line says 0 ms.
        EXPECT_EQ(event->at, clock->now());
        EXPECT_EQ(event->path, "file " + std::to_string(size));
        // The first fetch plans its folder on a task of its own; left running,
        // it could mark the next file of this table as fetched ahead.
        waitUntil([&] { return logged("fetch ahead: 0 downloads"); }, "the folder's plan");
    }
    EXPECT_EQ(reader()->used(), 0);  // whole fetches leave the piece cache alone
    EXPECT_EQ(peer(ext).feeder().people(), 0);
}

// The rule under test: the start is rounded down to the alignment, the end is at least one piece
// after that start and is rounded up to the alignment, and both are cut at the file size. An
// alignment of zero or less means none, and negative locations and lengths count as zero. Sums
// that would overflow must end at the size instead of wrapping around.
TEST_F(FetchTest, ServedRangeArithmetic) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        std::int64_t location, length, alignment, size, lower, upper;
    };
    // First row: 5000000 rounds down to 1220 * 4096 = 4997120, and one piece more gives 9191424,
    // well past the requested end of 5001000. With alignment kMax / 2 the start drops to 0 and the
    // end, one piece, rounds up to kMax / 2, which is below the size and so is not cut. A start of
    // 12288 in a file of 9000 bytes collapses to the empty range at 9000.
    for (const auto& c : std::vector<Case>{
             {"worked example, aligned to 4096", 5000000, 1000, 4096, 100000000, 4997120, 9191424},
             {"small file, alignment 1", 0, 100, 1, 3000000, 0, 3000000},
             {"alignment 0 is none", 10000000, 65536, 0, 12000000, 10000000, 12000000},
             {"negative alignment is none", 10000001, 3, -4096, 100000000, 10000001, 14194305},
             {"longer than a piece", 4096, 3 * kPiece, 4096, 100000000, 4096, 4096 + 3 * kPiece},
             {"widened end rounded up", 1, 10, 4096, 100000000, 0, kPiece},
             {"end cut at the size", 8000, 10, 4096, 9000, 4096, 9000},
             {"empty file", 0, 0, 4096, 0, 0, 0},
             {"start at the end", 8192, 10, 4096, 8192, 8192, 8192},
             {"start past the end", 12288, 10, 4096, 9000, 9000, 9000},
             {"length that overflows", 4096, kMax, 4096, 100000000, 4096, 100000000},
             {"location near the largest value", kMax - 10, 100, 1, 100000000, 100000000, 100000000},
             {"alignment past everything", 5, 5, kMax, 100000000, 0, 100000000},
             {"huge file, huge alignment", 1, 1, kMax / 2, kMax - 1, 0, kMax / 2},
             {"negative location and length", -5, -5, 4096, 100000000, 0, kPiece},
         }) {
        SCOPED_TRACE(c.name);
        auto r = ExtensionTestPeer::partRange(c.location, c.length, c.alignment, c.size);
        EXPECT_EQ(r.lower, c.lower);
        EXPECT_EQ(r.upper, c.upper);
    }
}

// The served range for this request ends at 9191424, inside piece 2. Since that piece has to be
// read in full anyway, the answer runs to its end, and on through the following pieces as long as
// they are in the cache, up to a maximum.
TEST_F(FetchTest, APartialAnswerStretchesOverTheCachedPiecesThatFollow) {
    const std::int64_t size = 100000000;
    contents->put(remote("big", "big.mov", "groot", false, size));
    // Range marks make these fetch-ahead fetches, which read nothing ahead.
    markRange("g1:big", 5000000, 1000);
    auto first = fetchPart("g1:big", 5000000, 1000);
    ASSERT_FALSE(first.error) << first.error->what();
    EXPECT_EQ(first.range, (fp::Range{4997120, 7585792}));  // piece 2 is cached now, piece 3 is not
    EXPECT_EQ(bytesAt(*first.url, 4997120, 12582912), contentOf("big", 4997120, 12582912));
    // The piece and its read-ahead are read in parallel, so their order is not fixed.
    auto reads = contents->reads("big");
    std::sort(reads.begin(), reads.end(), [](const ByteRange& a, const ByteRange& b) { return a.lower < b.lower; });
    EXPECT_EQ(reads, (std::vector<ByteRange>{{kPiece, 2 * kPiece}, {2 * kPiece, 3 * kPiece}}));
    EXPECT_TRUE(logged("part: 7585792 of 100000000 bytes in 0 ms"));

    (void)reader()->piece("big", "rev-big", 3, size);
    (void)reader()->piece("big", "rev-big", 4, size);
    // A fetch uses up its range mark, so it is set again before each repeat. Without it the fetch
    // would count as a person's and read ahead, which would change the cached pieces and the read
    // counts below.
    markRange("g1:big", 5000000, 1000);
    auto second = fetchPart("g1:big", 5000000, 1000);
    EXPECT_EQ(second.range, (fp::Range{4997120, 5 * kPiece - 4997120}));
    EXPECT_EQ(bytesAt(*second.url, 4997120, 5 * kPiece), contentOf("big", 4997120, 5 * kPiece));
    // Pieces 1 and 2 came from the first fetch and pieces 3 and 4 from the direct calls, so the
    // second fetch was served from the cache alone.
    EXPECT_EQ(contents->plan.count("read"), 4);

    // Twelve cached pieces follow: the answer takes in nine of them, counted from piece 2.
    for (std::int64_t i = 5; i < 15; ++i) (void)reader()->piece("big", "rev-big", i, size);
    markRange("g1:big", 5000000, 1000);
    auto third = fetchPart("g1:big", 5000000, 1000);
    // Pieces 2 to 10 make nine, so the answer stops at the start of piece 11 although pieces up to
    // 14 are cached.
    EXPECT_EQ(third.range, (fp::Range{4997120, 11 * kPiece - 4997120}));
    EXPECT_EQ(bytesAt(*third.url, 10 * kPiece, 11 * kPiece), contentOf("big", 10 * kPiece, 11 * kPiece));

    // The whole file in one piece; an alignment of 0 as none.
    contents->put(remote("small", "small.txt", "groot", false, 3000000));
    auto small = fetchPart("g1:small", 0, 100, 1);
    EXPECT_EQ(small.range, (fp::Range{0, 3000000}));
    EXPECT_EQ(bytesAt(*small.url, 0, 3000000), contentOf("small", 0, 3000000));
    contents->put(remote("tail", "tail.bin", "groot", false, 12000000));
    auto tail = fetchPart("g1:tail", 10000000, 65536, 0);
    // Without alignment the start stays at 10000000. One piece more would be 14194304, past the
    // end, so the length is 12000000 - 10000000.
    EXPECT_EQ(tail.range, (fp::Range{10000000, 2000000}));
}

TEST_F(FetchTest, AnEmptyFileAnswersAnEmptyRange) {
    contents->put(remote("empty", "empty", "groot", false, 0));
    auto answer = fetchPart("g1:empty", 0, 4096);
    ASSERT_FALSE(answer.error);
    EXPECT_EQ(answer.range, (fp::Range{0, 0}));
    EXPECT_EQ(platform::files::fileSize(*answer.url), 0u);
    EXPECT_TRUE(logged("part: 0 of 0 bytes in 0 ms"));
    EXPECT_EQ(contents->plan.count("read"), 0);
}

TEST_F(FetchTest, APersonsRangeHoldsTheFeederAndReadsAhead) {
    contents->put(remote("big", "big.mov", "groot", false, 20 * kPiece));
    contents->plan.close("read");
    contents->plan.close("download");
    // The fetch blocks at the closed gate, so it runs on its own thread while the test looks at
    // the people count. The count is up during the fetch and back down once the answer is given.
    std::thread person([&] {
        auto answer = fetchPart("g1:big", kPiece, 100);
        EXPECT_EQ(answer.range, (fp::Range{kPiece, kPiece}));
    });
    waitUntil([&] { return contents->plan.waiting() == 1; }, "the read at the gate");
    EXPECT_EQ(peer(ext).feeder().people(), 1);
    contents->plan.open("read");
    contents->plan.open("download");
    person.join();
    EXPECT_EQ(peer(ext).feeder().people(), 0);
    // One read for the asked piece and five for the read-ahead. The read-ahead can outlast the
    // answer, hence the wait instead of a direct check.
    waitUntil([&] { return contents->plan.count("read") == 6; }, "five pieces read ahead");
}

TEST_F(FetchTest, ARangeMarkMakesAFetchAheadFetchOnce) {
    contents->put(remote("big", "big.mov", "groot", false, 20 * kPiece));
    // Two marks on one file: the first matches the fetch below, the second covers the last piece
    // and must survive it.
    markRange("g1:big", 0, 25165824);
    markRange("g1:big", 20 * kPiece - kPiece, kPiece);
    outstanding("g1:big", fp::Range{0, 25165824});
    ASSERT_TRUE(isOutstanding("g1:big#0+25165824"));

    contents->plan.close("read");
    contents->plan.close("download");
    std::thread ahead([&] { EXPECT_FALSE(fetchPart("g1:big", 0, 25165824).error); });
    // All six pieces wait at the gate at once, which shows that the pieces of one range are read
    // in parallel.
    waitUntil([&] { return contents->plan.waiting() == 6; }, "six pieces at the gate");
    EXPECT_EQ(peer(ext).feeder().people(), 0);
    contents->plan.open("read");
    contents->plan.open("download");
    ahead.join();
    EXPECT_FALSE(isOutstanding("g1:big#0+25165824"));
    // Gives an unwanted read-ahead real time to show up before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(contents->plan.count("read"), 6);  // nothing read ahead
    EXPECT_EQ(peer(ext).aheadMarks().ranges.at("g1:big"), (std::vector<fp::Range>{{20 * kPiece - kPiece, kPiece}}));

    // The same range again finds no mark: a person's fetch, which reads ahead.
    (void)fetchPart("g1:big", 0, 25165824);
    // The six asked pieces are cached by now, so the five new reads are all read-ahead: 6 + 5 =
    // 11.
    waitUntil([&] { return contents->plan.count("read") == 11; }, "five pieces read ahead");
    EXPECT_EQ(peer(ext).feeder().people(), 0);
    EXPECT_EQ(peer(ext).aheadMarks().ranges.count("g1:big"), 1u);
}

// The limit is exclusive: a mark 599 seconds old still makes the fetch a fetch-ahead one, a mark
// of exactly 600 does not. A fetch-ahead fetch ends its outstanding job, records no activity and
// leaves the people count alone.
TEST_F(FetchTest, WholeFileMarksCountForSixHundredSeconds) {
    contents->put(remote("a", "a.txt", "groot", false, 10));
    contents->put(remote("b", "b.txt", "groot", false, 10));
    markWhole("g1:a", 599);
    markWhole("g1:b", 600);
    outstanding("g1:a", std::nullopt);

    peer(ext).feeder().raisePeople();  // another person's fetch: a fetch-ahead fetch must leave it
    ASSERT_FALSE(fetchWhole("g1:a").error);
    EXPECT_EQ(peer(ext).feeder().people(), 1);
    EXPECT_FALSE(isOutstanding("g1:a"));
    EXPECT_TRUE(logged("whole file: 10 bytes in 0 ms (ahead)"));
    EXPECT_FALSE(activity("d-g1:a"));

    ASSERT_FALSE(fetchWhole("g1:b").error);  // a stale mark: a person's fetch
    // This fetch raised the count from one to two and lowered it again, so the other person's
    // share is still there.
    EXPECT_EQ(peer(ext).feeder().people(), 1);
    EXPECT_TRUE(logged("whole file: 10 bytes in 0 ms"));
    EXPECT_TRUE(activity("d-g1:b"));
    EXPECT_FALSE(peer(ext).aheadMarks().items.count("g1:b"));  // g1:a may be marked again as b's sibling
}

// A fresh whole-file mark does not turn a range fetch into fetch-ahead: the people count goes up
// and five pieces are read ahead. The mark is also left in place, so a later whole-file fetch can
// still find it.
TEST_F(FetchTest, APartialFetchOnlyReadsTheWholeFileMark) {
    contents->put(remote("big", "big.mov", "groot", false, 10 * kPiece));
    markWhole("g1:big", 1);
    contents->plan.close("read");
    contents->plan.close("download");
    std::thread part([&] { EXPECT_FALSE(fetchPart("g1:big", 0, 10).error); });
    waitUntil([&] { return contents->plan.waiting() == 1; }, "the read at the gate");
    EXPECT_EQ(peer(ext).feeder().people(), 1);
    contents->plan.open("read");
    contents->plan.open("download");
    part.join();
    waitUntil([&] { return contents->plan.count("read") == 6; }, "five pieces read ahead");
    EXPECT_TRUE(peer(ext).wasAheadItem("g1:big"));
}

TEST_F(FetchTest, FailuresLowerThePeopleCountOnceAndLeaveNoFileBehind) {
    contents->put(remote("f", "f.bin", "groot", false, 10 * kPiece));
    contents->put(remote("huge", "huge.bin", "groot", false, kMemoryLimit + 1));
    // Starting from one instead of zero lets the final check tell a single lowering from a double
    // one.
    peer(ext).feeder().raisePeople();  // someone else's fetch runs all along

    // Both ways must fail: f has ten pieces, 41943040 bytes, which is over the whole-file read
    // limit, so fetchWhole downloads it while fetchPart reads a piece.
    for (const char* key : {"read:f", "download:f"}) contents->plan.fail(key, StorageFailure(Kind::unreachable, 0));
    auto whole = fetchWhole("g1:f");
    EXPECT_EQ(fileProviderCode(std::make_exception_ptr(*whole.error)), fp::serverUnreachable);
    EXPECT_FALSE(whole.url);
    EXPECT_FALSE(whole.item);
    EXPECT_TRUE(logged("fetch failed: unreachable (HTTP 0)"));

    auto part = fetchPart("g1:f", 0, 10);  // its file is made before the piece fails
    EXPECT_EQ(part.error->code(), fp::serverUnreachable);
    EXPECT_EQ(part.range, (fp::Range{0, 0}));
    EXPECT_TRUE(logged("part fetch failed: unreachable (HTTP 0)"));

    contents->put(remote("s", "s.txt", "groot", false, 10));
    // Drops the unreachable failures set above, so that the next fetches reach the store and fail
    // on the length instead.
    contents->plan.clear();
    for (const char* key : {"read:s", "read:f"}) contents->plan.fault(key, {std::nullopt, 1});  // one byte short
    EXPECT_TRUE(fetchWhole("g1:s").error);
    EXPECT_TRUE(fetchPart("g1:f", 0, 10).error);
    EXPECT_TRUE(logged("fetch failed: other (HTTP 0 wrongLength)"));

    contents->plan.fault("download:huge", {StorageFailure(Kind::unreachable, 0), 0, 1000});  // half a download
    EXPECT_TRUE(fetchWhole("g1:huge").error);

    // Covers all five failed fetches above: each gave back the people count it took and removed
    // the file it had begun.
    EXPECT_EQ(peer(ext).feeder().people(), 1);
    EXPECT_EQ(filesInTemp(), 0u);

    // Failed lookups raise nothing, so they lower nothing.
    EXPECT_EQ(fetchWhole("g1:nothing").error->code(), fp::noSuchItem);
    // No account zz exists, so this fails as not authenticated, unlike a missing item in a known
    // account.
    EXPECT_EQ(fetchPart("zz:nothing", 0, 1).error->code(), fp::notAuthenticated);
    EXPECT_EQ(peer(ext).feeder().people(), 1);
    EXPECT_TRUE(logged("fetch failed: NSFileProviderErrorDomain error -1005 (no such item)"));
}

TEST_F(FetchTest, AFetchIsAnsweredWhenItsBackgroundWorkCannotStart) {
    contents->put(remote("a", "a.txt", "groot", false, 10));
    contents->put(remote("b", "b.bin", "groot", false, 2 * kPiece));
    // Puts piece 0 of b into the cache under the key the fetch will look up. The range can then be
    // answered without a read from the store, and so without a thread for it.
    reader()->keep(PieceReader::pieceKey("b", "rev-b", 0, 2 * kPiece), std::make_shared<const platform::PageBuffer>(
                                                                      platform::PageBuffer::copyOf(contentOf("b", 0, kPiece))));
    // Looked up once before, so the index records (and saves) nothing while no task can start.
    (void)peer(ext).item("g1:a");
    (void)peer(ext).item("g1:b");
    WholeAnswer whole;
    PartAnswer part;
    {
        // Thread starts fail only within this block. The answers are declared outside it so that
        // they can be checked after threads work again.
        NoThreads none;  // no task for the siblings, the read-ahead or the feeder
        EXPECT_NO_THROW(whole = fetchWhole("g1:a"));
        EXPECT_NO_THROW(part = fetchPart("g1:b", 0, 10));
    }
    ASSERT_FALSE(whole.error);
    EXPECT_EQ(bytesAt(*whole.url, 0, 10), contentOf("a", 0, 10));
    ASSERT_FALSE(part.error);
    // Piece 1 was not cached, so the answer ends after piece 0.
    EXPECT_EQ(part.range, (fp::Range{0, kPiece}));
    EXPECT_TRUE(bytesAt(*part.url, 0, kPiece) == contentOf("b", 0, kPiece));
    EXPECT_TRUE(logged("background work not started: cannot start a worker thread: Resource temporarily unavailable"));
    EXPECT_EQ(peer(ext).feeder().people(), 0);
}

// Names differ from call to call, and tempURL only picks a path without creating the file. If the
// manager cannot give a folder, the path falls back to the process's temporary folder instead of
// the error reaching the caller.
TEST_F(FetchTest, TemporaryFilesFallBackToTheProcessTemporaryFolder) {
    auto a = peer(ext).tempURL(), b = peer(ext).tempURL();
    EXPECT_NE(a, b);
    EXPECT_EQ(std::filesystem::path(a).parent_path(), temp);
    EXPECT_EQ(std::filesystem::path(a).filename().string().size(), 36u);
    EXPECT_FALSE(platform::files::exists(a));
    manager->fails = true;
    EXPECT_EQ(std::filesystem::path(peer(ext).tempURL()).parent_path(), std::filesystem::temp_directory_path());
}

// Through the system stand-in, which checks every answer's contract.
class FetchThroughSystem : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        writeAccounts({account("g1", "google", 1, "groot")});
        contents = std::make_shared<MemoryStore>("groot");
        // The system calls this factory to create the extension. Setting the store builder inside
        // it makes sure the system never gets an extension without the in-memory store.
        system = std::make_unique<fp::System>(
            fp::Domain{"dom", "Tarrow"}, options, [this](const fp::Domain& d, std::shared_ptr<fp::Manager> m) {
                ext = std::make_shared<FileProviderExtension>(d, std::move(m));
                peer(ext).setStoreBuilder([this](const SharedGroup::Account&, FileProviderExtension::TokenFn,
                                                 FileProviderExtension::RefusedFn) { return contents; });
                return ext;
            });
    }
    std::shared_ptr<MemoryStore> contents;
};

TEST_F(FetchThroughSystem, ReadsRangesAndWholeFiles) {
    // Three full pieces and a short fourth one, so that the reads also meet a piece that is cut at
    // the end of the file.
    const std::int64_t size = 3 * kPiece + 12345;
    contents->put(remote("f", "f.bin", "groot", false, size));
    contents->put(remote("e", "e.bin", "groot", false, 0));
    system->lookup("g1:f");
    // The first account load signals the working set; the system's fresh
    // enumeration replaces its replica, so look up only once that is over.
    system->waitIdle();
    system->lookup("g1:f");
    system->lookup("g1:e");
    EXPECT_EQ(system->readRange("g1:f", 5000000, 1000), contentOf("f", 5000000, 5001000));
    // Asks for 100 bytes where 10 are left; the result is those 10.
    EXPECT_EQ(system->readRange("g1:f", size - 10, 100), contentOf("f", size - 10, size));
    EXPECT_EQ(system->readFile("g1:e"), "");
    // Drops the local copy left by the range reads, so that readFile has to fetch the file again.
    system->evict("g1:f");
    EXPECT_TRUE(system->readFile("g1:f") == contentOf("f", 0, size));
    EXPECT_TRUE(logged("part asked: 5000000+1000 align 4096"));
}

}  // namespace
}  // namespace tarrow::testing_ext
