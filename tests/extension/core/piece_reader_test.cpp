/*
 * Checks how PieceReader fetches a remote file in pieces of fixed size, keeps them in a bounded
 * cache and writes ranges of them into local files. piece() and fill() share that cache and any
 * read already under way, and a fill can also ask for read-ahead, which runs on its own. Timing is
 * controlled by gates in the MemoryStore's plan: close holds reads back, waiting() counts those
 * held, open lets them go. A gate must be closed before the read starts and opened before a thread
 * that depends on it is joined.
 */
#include <sys/mman.h>

#include <cerrno>
#include <filesystem>
#include <latch>
#include <set>
#include <thread>

#include "support/extension/extension_support.hpp"

namespace tarrow::testing_ext {
namespace {

// Sizes are written in terms of P so that the borders are visible: a file of 2 * P + 100 bytes has
// pieces 0 and 1 in full and a piece 2 of 100 bytes.
constexpr std::int64_t P = PieceReader::kPieceSize;
using Kind = StorageFailure::Kind;

// Wraps bytes in the form the reader hands out, so that keep() can put a piece into the cache
// without a store read.
PieceReader::Bytes piece(std::string_view bytes) {
    return std::make_shared<const platform::PageBuffer>(platform::PageBuffer::copyOf(bytes));
}

class PieceReaderTest : public ExtensionTest {
protected:
    void SetUp() override {
        ExtensionTest::SetUp();
        // Tests replace the reader to get an empty cache or another limit; the store stays, and
        // with it the record of reads.
        store = std::make_shared<MemoryStore>("groot");
        reader = std::make_shared<PieceReader>(store);
    }
    std::string file(const std::string& name) { return dir + "/" + name; }
    std::string fileBytes(const std::string& name) { return platform::files::readFile(file(name)).value_or("<none>"); }
    // Read-ahead runs on its own: once none runs or waits, no read is still to come.
    std::vector<std::int64_t> piecesRead(const std::string& id) {
        waitUntil([&] {
            auto stats = reader->stats();
            return stats.aheadRunning == 0 && stats.aheadWaiting == 0;
        }, "read-ahead settled");
        std::vector<std::int64_t> out;
        // A piece read twice appears twice in the result, so comparing the list also catches
        // needless reads.
        for (const auto& r : store->reads(id)) out.push_back(r.lower / P);
        std::sort(out.begin(), out.end());
        return out;
    }

    std::shared_ptr<MemoryStore> store;
    std::shared_ptr<PieceReader> reader;
};

TEST_F(PieceReaderTest, ConcurrentRequestsForOnePieceShareOneRead) {
    store->put(remote("f", "f", "groot", false, 3 * P));
    store->plan.close("read");
    std::latch ready(10);
    std::vector<PieceReader::Bytes> got(10);
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&, i] {
            ready.count_down();
            // Each thread writes a slot of its own, so no lock is needed; the slots are looked at
            // after the joins.
            got[i] = reader->piece("f", "r1", 1, 3 * P);
        });
    ready.wait();
    waitUntil([&] { return store->plan.waiting() == 1; }, "the read at the gate");
    // The latch opens just before the threads call piece(). The pause gives them time to reach the
    // held read, where a second read would show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    store->plan.open("read");
    for (auto& t : threads) t.join();

    // Piece 1 covers the bytes from P up to, but not including, 2 * P.
    EXPECT_EQ(store->reads("f"), (std::vector<ByteRange>{{P, 2 * P}}));
    for (const auto& bytes : got) EXPECT_EQ(bytes, got[0]);  // the very same bytes, held once
    EXPECT_EQ(got[0]->view(), contentOf("f", P, 2 * P));
    EXPECT_TRUE(reader->cached(PieceReader::pieceKey("f", "r1", 1, 3 * P)));
    EXPECT_EQ(reader->used(), P);
    auto stats = reader->stats();
    EXPECT_EQ(stats.asked, 10);
    // One caller starts the read and nine share it. A thread that comes late finds the piece in
    // the cache, so hits and joins are counted together.
    EXPECT_EQ(stats.hits + stats.joined, 9);
    EXPECT_EQ(stats.reads, 1);
    // Another revision is another piece.
    (void)reader->piece("f", "r2", 1, 3 * P);
    EXPECT_EQ(store->reads("f").size(), 2u);
}

TEST_F(PieceReaderTest, AFailedReadReachesEveryWaiterAndIsNotKept) {
    store->put(remote("f", "f", "groot", false, 10));
    // Planned to fail once. A waiter that went on to read for itself would succeed, and the count
    // of failures would stay below 5.
    store->plan.fail("read:f", StorageFailure(Kind::throttled, 429), 1);
    store->plan.close("read");
    std::latch ready(5);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; ++i)
        threads.emplace_back([&] {
            ready.count_down();
            try {
                (void)reader->piece("f", "r", 0, 10);
            } catch (const StorageFailure& f) {
                if (f.kind == Kind::throttled) ++failures;
            }
        });
    ready.wait();
    waitUntil([&] { return store->plan.waiting() == 1; }, "the read at the gate");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    store->plan.open("read");
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 5);
    EXPECT_FALSE(reader->cached(PieceReader::pieceKey("f", "r", 0, 10)));
    EXPECT_EQ(reader->used(), 0);

    // The failure left nothing behind, so the next request reads again: two reads in all.
    EXPECT_EQ(reader->piece("f", "r", 0, 10)->view(), contentOf("f", 0, 10));
    EXPECT_EQ(store->reads("f").size(), 2u);
}

TEST_F(PieceReaderTest, AnAnswerOfTheWrongLengthIsAFailureAndNotKept) {
    store->put(remote("f", "f", "groot", false, P + 5));
    // In a file of P + 5 bytes piece 1 is 5 bytes long, and that is the length the answer is held
    // against.
    store->plan.fault("read:f", {std::nullopt, 1}, 1);  // one byte short
    try {
        (void)reader->piece("f", "r", 1, P + 5);
        ADD_FAILURE() << "a 4-byte answer for a 5-byte piece was taken";
    } catch (const StorageFailure& f) {
        EXPECT_EQ(f.reason, "wrongLength");
    }
    EXPECT_FALSE(reader->cached(PieceReader::pieceKey("f", "r", 1, P + 5)));
    // The fault was planned for one read, so asking again gets the whole piece.
    EXPECT_EQ(reader->piece("f", "r", 1, P + 5)->view(), contentOf("f", P, P + 5));
}

TEST_F(PieceReaderTest, EvictsTheLeastRecentlyStoredOrHitPiece) {
    // With a limit of 25, two pieces of 10 bytes fit and a third pushes one out.
    reader = std::make_shared<PieceReader>(store, 25);
    for (auto id : {"a", "b", "c", "d"}) store->put(remote(id, id, "groot", false, 10));
    auto key = [](const char* id) { return PieceReader::pieceKey(id, "r", 0, 10); };
    (void)reader->piece("a", "r", 0, 10);
    (void)reader->piece("b", "r", 0, 10);
    (void)reader->piece("a", "r", 0, 10);  // a hit: a is now more recent than b
    (void)reader->piece("c", "r", 0, 10);  // 30 bytes: b goes
    EXPECT_TRUE(reader->cached(key("a")));
    EXPECT_FALSE(reader->cached(key("b")));
    EXPECT_TRUE(reader->cached(key("c")));
    EXPECT_EQ(reader->used(), 20);
    (void)reader->piece("d", "r", 0, 10);  // a was hit before c was stored: a goes
    EXPECT_FALSE(reader->cached(key("a")));
    EXPECT_TRUE(reader->cached(key("c")));
    EXPECT_TRUE(reader->cached(key("d")));
    // Five requests but four reads, since the second request for a was a hit.
    EXPECT_EQ(store->plan.count("read"), 4);

    // Pieces of mixed sizes: storing a large one evicts as many as it takes.
    reader = std::make_shared<PieceReader>(store, 25);
    store->put(remote("big", "big", "groot", false, 20));
    store->put(remote("small", "small", "groot", false, 3));
    (void)reader->piece("a", "r", 0, 10);
    (void)reader->piece("b", "r", 0, 10);
    (void)reader->piece("small", "r", 0, 3);
    (void)reader->piece("big", "r", 0, 20);  // 43 bytes: a and b go, 23 stay
    EXPECT_FALSE(reader->cached(key("a")));
    EXPECT_FALSE(reader->cached(key("b")));
    EXPECT_TRUE(reader->cached(PieceReader::pieceKey("small", "r", 0, 3)));
    EXPECT_TRUE(reader->cached(PieceReader::pieceKey("big", "r", 0, 20)));
    EXPECT_EQ(reader->used(), 23);

    // A piece larger than the limit is stored and evicted at once; the caller keeps its bytes.
    reader = std::make_shared<PieceReader>(store, 5);
    EXPECT_EQ(reader->piece("a", "r", 0, 10)->view(), contentOf("a", 0, 10));
    // Nothing stays counted, yet the bytes were still compared above, because the returned pointer
    // owns them.
    EXPECT_EQ(reader->used(), 0);
}

TEST_F(PieceReaderTest, AnEvictedPieceLeavesTheProcessOnceNoCallerHoldsIt) {
    // Whether a piece's pages still belong to the process (they start on a page border).
    auto mapped = [](const char* data) {
        // mincore writes one byte per page, so this is room enough for P bytes in pages of 4096
        // bytes or more.
        std::vector<unsigned char> pages(P / 4096 + 1);
        if (::mincore(const_cast<char*>(data), P, pages.data()) == 0) return true;
        // ENOMEM is how mincore reports memory that is not mapped. Another error would mean the
        // call itself was wrong, for example an address that is not on a page border.
        EXPECT_EQ(errno, ENOMEM);
        return false;
    };
    // Room for two pieces, so each further one pushes out the oldest.
    reader = std::make_shared<PieceReader>(store, 2 * P);
    store->put(remote("f", "f", "groot", false, 4 * P));
    auto held = reader->piece("f", "r", 0, 4 * P);
    const char* heldAt = held->data();
    // The returned pointer is gone at the end of this statement, which leaves the cache as the one
    // holder of piece 1. Just the address is remembered.
    const char* droppedAt = reader->piece("f", "r", 1, 4 * P)->data();

    (void)reader->piece("f", "r", 2, 4 * P);  // piece 0 goes from the cache, its caller keeps it
    EXPECT_FALSE(reader->cached(PieceReader::pieceKey("f", "r", 0, 4 * P)));
    EXPECT_TRUE(mapped(heldAt));
    // Compared inside EXPECT_TRUE, so a mismatch does not print a whole piece.
    EXPECT_TRUE(held->view() == contentOf("f", 0, P));
    (void)reader->piece("f", "r", 3, 4 * P);  // piece 1 goes, held by no one
    EXPECT_FALSE(mapped(droppedAt));
    // The cache let go of piece 0 earlier, so this was the last holder and its pages have to go
    // now.
    held.reset();
    EXPECT_FALSE(mapped(heldAt));
}

TEST_F(PieceReaderTest, FillsWriteTheRangeAtItsOwnOffsets) {
    const std::int64_t size = 2 * P + 100;
    store->put(remote("f", "f", "groot", false, size));
    struct Case {
        const char* name;
        std::int64_t lower, upper;
        std::vector<std::int64_t> pieces;
    };
    // The second range is only P + 10 bytes long but touches three pieces: the last 3 bytes of
    // piece 0, all of piece 1 and the first 7 of piece 2.
    for (const auto& c : std::vector<Case>{{"inside one piece", P + 10, P + 20, {1}},
                                           {"across pieces", P - 3, 2 * P + 7, {0, 1, 2}},
                                           {"the short last piece", 2 * P, size, {2}},
                                           {"all of it", 0, size, {0, 1, 2}}}) {
        SCOPED_TRACE(c.name);
        // A fresh reader for each case, or pieces cached by an earlier one would lower the number
        // of reads. The store's counter runs on, hence the difference from `before`.
        reader = std::make_shared<PieceReader>(store);
        auto before = store->plan.count("read");
        reader->fill("f", size, "r", {c.lower, c.upper}, file(c.name), false);
        auto bytes = fileBytes(c.name);
        // The file ends where the range ends, even if the last piece read reaches further.
        ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), c.upper);
        EXPECT_EQ(bytes.substr(static_cast<std::size_t>(c.lower)), contentOf("f", c.lower, c.upper));
        // Offsets in the local file are those of the remote one, so the part before the range is a
        // gap that reads as zeros.
        EXPECT_EQ(bytes.substr(0, static_cast<std::size_t>(c.lower)), std::string(c.lower, '\0'));
        EXPECT_EQ(store->plan.count("read") - before, static_cast<int>(c.pieces.size()));
    }
}

// The ranges meet in the middle of piece 1. The second fill must neither shorten the file nor
// clear what the first one wrote, which the comparison from byte 100 on covers.
TEST_F(PieceReaderTest, TwoFillsIntoOneFileKeepBothRanges) {
    store->put(remote("f", "f", "groot", false, 3 * P));
    reader->fill("f", 3 * P, "r", {100, P + 50}, file("x"), false);
    reader->fill("f", 3 * P, "r", {P + 50, 2 * P + 1}, file("x"), false);
    auto bytes = fileBytes("x");
    ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), 2 * P + 1);
    EXPECT_EQ(bytes.substr(100), contentOf("f", 100, 2 * P + 1));
    EXPECT_EQ(store->plan.count("read"), 3);  // piece 1 came from the cache the second time
}

TEST_F(PieceReaderTest, AnEmptyFillLeavesAnEmptyFileAndReadsNothing) {
    store->put(remote("f", "f", "groot", false, 10 * P));
    write("x", "old bytes");
    // A range with equal ends still empties the old file. Read-ahead is requested here and must
    // not start, although the remote file has nine pieces from P on.
    reader->fill("f", 10 * P, "r", {P, P}, file("x"), true);
    EXPECT_EQ(fileBytes("x"), "");
    const auto stats = reader->stats();  // read-ahead is counted as soon as it is asked for
    EXPECT_EQ(stats.aheadRunning + stats.aheadWaiting, 0);
    EXPECT_EQ(store->plan.count("read"), 0);
}

TEST_F(PieceReaderTest, ReadsAheadUpToFivePiecesAndNotPastTheEnd) {
    struct Case {
        const char* name;
        std::int64_t pieces;          // of the file
        std::int64_t lower, upper;    // filled
        std::vector<std::int64_t> read;
    };
    // Filling P to 3 * P takes pieces 1 and 2. With ten pieces in the file, read-ahead adds 3 to
    // 7; with five it stops at 4. A fill that ends in the last piece has nothing to add.
    for (const auto& c : std::vector<Case>{{"middle", 10, P, 3 * P, {1, 2, 3, 4, 5, 6, 7}},
                                           {"near the end", 5, P, 3 * P, {1, 2, 3, 4}},
                                           {"in the last piece", 5, 4 * P + 1, 5 * P, {4}}}) {
        SCOPED_TRACE(c.name);
        // Each case uses its name as the file's id, which keeps the records of reads apart.
        const std::string id = c.name;
        store->put(remote(id, id, "groot", false, c.pieces * P));
        reader->fill(id, c.pieces * P, "r", {c.lower, c.upper}, file(id), true);
        EXPECT_EQ(piecesRead(id), c.read);
    }
}

TEST_F(PieceReaderTest, ReadAheadTakesTurnsAndNeverHoldsUpAPieceSomeoneAsksFor) {
    const std::int64_t size = 20 * P;
    store->put(remote("f", "f", "groot", false, size));
    // With piece 0 cached the fill needs no read of its own, so whatever waits at the gate is
    // read-ahead.
    reader->keep(PieceReader::pieceKey("f", "r", 0, size), piece(contentOf("f", 0, P)));
    store->plan.close("read");
    reader->fill("f", size, "r", {0, P}, file("x"), true);
    waitUntil([&] { return store->plan.waiting() == PieceReader::kReadAheadReads; }, "the read-ahead reads at the gate");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(store->plan.waiting(), PieceReader::kReadAheadReads);
    // Five pieces were guessed, 1 to 5, and those without a turn are still queued.
    EXPECT_EQ(reader->stats().aheadWaiting, 5 - PieceReader::kReadAheadReads);

    // A piece nobody guessed, and one still waiting for its read-ahead turn:
    // both are read at once.
    std::thread far([&] { reader->fill("f", size, "r", {10 * P, 11 * P}, file("far"), false); });
    // Piece 4 is one of the queued guesses. Asking for it takes it out of the queue, which is why
    // one fewer waits below.
    std::thread queued([&] { EXPECT_EQ(reader->piece("f", "r", 4, size)->view(), contentOf("f", 4 * P, 5 * P)); });
    waitUntil([&] { return store->plan.waiting() == PieceReader::kReadAheadReads + 2; }, "both reads at the gate");
    EXPECT_EQ(reader->stats().aheadWaiting, 5 - PieceReader::kReadAheadReads - 1);
    store->plan.open("read");
    far.join();
    queued.join();

    // Piece 4 appears once: its read-ahead turn did not read it again after the direct request.
    EXPECT_EQ(piecesRead("f"), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 10}));
    EXPECT_EQ(fileBytes("far"), std::string(static_cast<std::size_t>(10 * P), '\0') + contentOf("f", 10 * P, 11 * P));
    // Piece 0 was put in by hand and six were read, which makes seven. A read can be finished a
    // moment before its piece is counted, so the sum is waited for.
    waitUntil([&] { return reader->used() == 7 * P; }, "every piece kept");
}

TEST_F(PieceReaderTest, ReadAheadGuessesAreBoundedAndTheNewestPlaceGoesFirst) {
    const std::int64_t size = 220 * P;
    store->put(remote("f", "f", "groot", false, size));
    store->plan.close("read");
    // 21 seeks, 10 pieces apart, each to a piece already cached.
    for (std::int64_t at = 0; at <= 200; at += 10) {
        reader->keep(PieceReader::pieceKey("f", "r", at, size), piece(contentOf("f", at * P, at * P + P)));
        // One byte of a cached piece is enough to trigger guesses: a seek to piece 10 asks for 11
        // to 15.
        reader->fill("f", size, "r", {at * P, at * P + 1}, file("x"), true);
    }
    // 21 seeks guess 105 pieces, but the queue stays at its limit.
    EXPECT_EQ(reader->stats().aheadWaiting, static_cast<std::int64_t>(PieceReader::kReadAheadQueued));
    waitUntil([&] { return store->plan.waiting() == PieceReader::kReadAheadReads; }, "the first seek's reads at the gate");
    store->plan.open("read");
    // The first turns that come free go to the place the person is at now.
    auto read = piecesRead("f");
    auto order = store->reads("f");
    // The entries 2 and 3 are used below and must exist.
    ASSERT_GE(order.size(), 4u);
    // Entries 0 and 1 are the reads that were already at the gate. The next two may arrive in
    // either order, so they are compared as a set.
    std::set<std::int64_t> next{order[2].lower / P, order[3].lower / P};
    EXPECT_EQ(next, (std::set<std::int64_t>{201, 202}));
    // Besides pieces 1 and 2, which were already running, just the guesses of the last two seeks
    // were read. Older ones, such as 3 to 5 from the first seek, were pushed out of the queue.
    EXPECT_EQ(read, (std::vector<std::int64_t>{1, 2, 191, 192, 193, 194, 195, 201, 202, 203, 204, 205}));
}

TEST_F(PieceReaderTest, FailedReadAheadReadsGiveTheirTurnsOn) {
    const std::int64_t size = 10 * P;
    store->put(remote("f", "f", "groot", false, size));
    reader->keep(PieceReader::pieceKey("f", "r", 0, size), piece(contentOf("f", 0, P)));
    // No count is given, so the failure is there for each of the reads. A read that failed without
    // giving its turn back would leave the later guesses waiting for good.
    store->plan.fail("read:f", StorageFailure(Kind::unreachable, 0));
    reader->fill("f", size, "r", {0, P}, file("x"), true);

    EXPECT_EQ(piecesRead("f"), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    // Just the piece put in by hand is held; failed guesses leave nothing, and the fill itself
    // does not report them.
    EXPECT_EQ(reader->used(), P);
    EXPECT_EQ(reader->stats().aheadWaiting, 0);
}

TEST_F(PieceReaderTest, TheFirstFailureThatArrivesEndsTheFillAndOtherPiecesAreStillKept) {
    store->put(remote("f", "f", "groot", false, 3 * P));
    // Pieces 0 and 1 hang; piece 2 fails. The fill does not wait for the hanging ones.
    store->plan.close("read:f@0");
    // A gate can be tied to the offset at which a read starts, which holds single pieces while
    // others go through.
    store->plan.close("read:f@" + std::to_string(P));
    store->plan.fail("read:f", StorageFailure(Kind::unreachable, 0), 1);
    std::atomic<bool> failed{false};
    std::thread fill([&] {
        EXPECT_THROW(reader->fill("f", 3 * P, "r", {0, 3 * P}, file("x"), false), StorageFailure);
        // Set after the fill has returned, so the main thread sees the failure while both gates
        // are still closed.
        failed = true;
    });
    waitUntil([&] { return failed.load(); }, "the fill ended by the failure");
    // Both hanging reads are still held (one may only now be starting): the
    // fill ended without them.
    waitUntil([&] { return store->plan.waiting() == 2; }, "both hanging pieces asked for");
    store->plan.open("read:f@0");
    store->plan.open("read:f@" + std::to_string(P));
    fill.join();
    // The reads outlive the fill that asked for them, and their pieces go into the cache for later
    // callers.
    waitUntil([&] { return reader->used() == 2 * P; }, "the other pieces kept");
    EXPECT_FALSE(reader->cached(PieceReader::pieceKey("f", "r", 2, 3 * P)));
    // A range that ends before it starts, and one that ends a byte past the file, are refused as
    // wrong arguments and not as storage failures.
    EXPECT_THROW(reader->fill("f", 3 * P, "r", {5, 3}, file("x"), false), std::invalid_argument);
    EXPECT_THROW(reader->fill("f", 3 * P, "r", {0, 3 * P + 1}, file("x"), false), std::invalid_argument);
}

TEST_F(PieceReaderTest, AFillWritesEachPieceAsItArrives) {
    store->put(remote("f", "f", "groot", false, 3 * P));
    store->plan.close("read:f@0");
    std::thread fill([&] { reader->fill("f", 3 * P, "r", {10, 3 * P}, file("x"), false); });
    // The file can only reach 3 * P once piece 2 is written, at a time when piece 0 is still held.
    // A fill that wrote in order, or all at the end, would never get there.
    waitUntil([&] { return platform::files::fileSize(file("x")).value_or(0) == static_cast<std::uint64_t>(3 * P); },
              "pieces 1 and 2 written while piece 0 is still coming");
    store->plan.open("read:f@0");
    fill.join();
    EXPECT_TRUE(fileBytes("x").substr(10) == contentOf("f", 10, 3 * P));
}

TEST_F(PieceReaderTest, APieceOfAnotherLengthIsNeverTakenForTheOneAskedFor) {
    // A file read, then changed to `grown` bytes and read again.
    struct Case {
        const char* name;
        std::string revision;
        std::int64_t size, grown;
        ByteRange first, second;
        std::size_t reads;  // of piece 1 in all
    };
    // The first two cases grow piece 1 from 10 to 100 bytes and the third shrinks it. In the last
    // two, piece 1 has P bytes before and after. With revision "r" the cached copy is used again,
    // hence one read; with no revision the changed size alone makes it another piece.
    for (const auto& c : std::vector<Case>{
             {"a longer last piece, same revision", "r", P + 10, P + 100, {P, P + 10}, {P, P + 100}, 2},
             {"a longer last piece, no revision", "", P + 10, P + 100, {P, P + 10}, {P, P + 100}, 2},
             {"a shorter last piece, no revision", "", P + 100, P + 10, {P, P + 100}, {P, P + 10}, 2},
             // Without a revision text only the size tells versions apart.
             {"a full piece of a resized file, no revision", "", 2 * P + 10, 3 * P, {P, 2 * P}, {P, 2 * P}, 2},
             {"a full piece of a resized file, same revision", "r", 2 * P + 10, 3 * P, {P, 2 * P}, {P, 2 * P}, 1},
         }) {
        SCOPED_TRACE(c.name);
        const std::string id = c.name;
        store->put(remote(id, id, "groot", false, c.size));
        reader->fill(id, c.size, c.revision, c.first, file(id + " 1"), false);
        // Same id, new size: this stands for the file changing between the two fills.
        store->put(remote(id, id, "groot", false, c.grown));
        reader->fill(id, c.grown, c.revision, c.second, file(id + " 2"), false);
        auto bytes = fileBytes(id + " 2");
        ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), c.second.upper);
        EXPECT_TRUE(bytes.substr(static_cast<std::size_t>(c.second.lower)) ==
                    contentOf(id, c.second.lower, c.second.upper));
        EXPECT_EQ(store->reads(id).size(), c.reads);
        // Asked with the new size, so the piece found is the one that belongs to the grown file.
        EXPECT_EQ(reader->cachedRun(id, c.revision, c.grown, 1, 9), 1);
    }

    // A read under way for the old length is not joined either.
    store->put(remote("g", "g", "groot", false, P + 10));
    store->plan.close("read");
    // An exception that leaves a thread's function ends the whole process, so it is caught and
    // reported inside.
    std::thread old([&] { EXPECT_NO_THROW(reader->fill("g", P + 10, "r", {P, P + 10}, file("g old"), false)); });
    waitUntil([&] { return store->plan.waiting() == 1; }, "the old read at the gate");
    // The file changes while the read for the old length is held, so both lengths are under way at
    // once.
    store->put(remote("g", "g", "groot", false, P + 100));
    std::thread now([&] { EXPECT_NO_THROW(reader->fill("g", P + 100, "r", {P, P + 100}, file("g new"), false)); });
    waitUntil([&] { return store->plan.waiting() == 2; }, "a read of its own for the new length");
    store->plan.open("read");
    old.join();
    now.join();
    EXPECT_TRUE(fileBytes("g new").substr(P) == contentOf("g", P, P + 100));
    // The old fill still gets its own 10 bytes, although the file had changed before its read was
    // let go.
    EXPECT_TRUE(fileBytes("g old").substr(P) == contentOf("g", P, P + 10));
}

TEST_F(PieceReaderTest, AFillIntoAFolderThatIsNotThereFails) {
    store->put(remote("f", "f", "groot", false, 10));
    // fill creates the file but not the folders above it; the system's error comes out as it is.
    EXPECT_THROW(reader->fill("f", 10, "r", {0, 10}, file("no/such/x"), false), std::system_error);
}

}  // namespace
}  // namespace tarrow::testing_ext
