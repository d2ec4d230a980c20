// Download requests and a person's reads: which fetch entry point is called
// with what, and the handed-back files landing in the replica.
#include <future>

#include "platform/files.hpp"
#include "support/platform/fileprovider/system_fixture.hpp"

namespace tarrow::fptest {
namespace {

// The byte depends on its position, so a piece stored at the wrong offset shows up in a
// comparison. The alphabet repeats every 26 bytes: index 25 is Z, 26 is A again, and the last, 63,
// is L (63 % 26 = 11).
std::string letters64() {
    std::string s;
    for (int i = 0; i < 64; ++i) s += static_cast<char>('A' + i % 26);
    return s;
}

void populateOneFile(FakeExtension& e) { e.addFile("f", fp::kRootContainerItemIdentifier, "f.bin", letters64()); }

// Turns the callback into a blocking call; nullopt means the request was answered without an
// error. The handler writes to a promise on this stack frame, so it must run exactly once: get()
// has no time limit, and a second set_value would throw.
std::optional<fp::Error> requestAndWait(fp::Manager& m, const std::string& id, std::optional<fp::Range> range) {
    std::promise<std::optional<fp::Error>> answered;
    m.requestDownloadForItemWithIdentifier(id, range, [&](std::optional<fp::Error> e) { answered.set_value(e); });
    return answered.get_future().get();
}

// Throws if the path does not exist, so a missing folder is not mistaken for an empty one.
bool emptyFolder(const std::string& path) {
    return std::filesystem::is_empty(path);
}

TEST_F(SystemTest, WholeDownloadRequestFetchesTheFileIntoTheReplica) {
    start(populateOneFile);
    EXPECT_EQ(requestAndWait(*system->manager(), "f", std::nullopt), std::nullopt);
    // The answer to the request does not say that the fetch is done, so wait before looking at
    // fetches or the replica.
    system->waitIdle();
    ASSERT_EQ(ext->fetches().size(), 1u);
    EXPECT_FALSE(ext->fetches()[0].minimalRange);
    EXPECT_TRUE(ext->fetches()[0].isSystemRequest);
    auto file = system->replicaFile("f");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->rfind(folder + "/replica/", 0), 0u);
    EXPECT_EQ(platform::files::readFile(*file), letters64());
    // The handed-back file must not stay in the temporary folder once the replica has its
    // contents.
    EXPECT_TRUE(emptyFolder(folder + "/tmp"));

    // Held contents are read from disk without asking again.
    EXPECT_EQ(system->readFile("f"), letters64());
    EXPECT_EQ(ext->fetches().size(), 1u);
}

TEST_F(SystemTest, RangeDownloadRequestAsksThatRangeWithTheAlignment) {
    start(populateOneFile);
    EXPECT_EQ(requestAndWait(*system->manager(), "f", fp::Range{20, 4}), std::nullopt);
    system->waitIdle();
    ASSERT_EQ(ext->fetches().size(), 1u);
    // The extension is told the range as asked for, 20+4, and the alignment separately; rounding
    // 20 down to 16 is its own work.
    EXPECT_EQ(ext->fetches()[0].minimalRange, (fp::Range{20, 4}));
    EXPECT_EQ(ext->fetches()[0].alignment, 8);
    // The fake widens to 16 bytes from the aligned start.
    EXPECT_EQ(system->materializedRanges("f"), (std::vector<fp::Range>{{16, 16}}));
    // Bytes 18 to 27 lie inside the held 16 to 31, so the fetch count stays at one.
    EXPECT_EQ(system->readRange("f", 18, 10), letters64().substr(18, 10));
    EXPECT_EQ(ext->fetches().size(), 1u);
    EXPECT_TRUE(violations().empty());
}

TEST_F(SystemTest, DownloadRequestsThatAreNotServed) {
    options.servesDownloads = false;
    start(populateOneFile);
    // A known item's request is answered without an error even though no fetch follows; an unknown
    // one gets noSuchItem. Both are recorded, in the order they came.
    EXPECT_EQ(requestAndWait(*system->manager(), "f", std::nullopt), std::nullopt);
    EXPECT_EQ(requestAndWait(*system->manager(), "nope", std::nullopt), fp::Error(fp::noSuchItem));
    system->waitIdle();
    EXPECT_TRUE(ext->fetches().empty());
    EXPECT_EQ(system->downloadRequests(),
              (std::vector<fp::DownloadRequest>{{"f", std::nullopt}, {"nope", std::nullopt}}));
}

// Cancelling, as before the system's folder goes: the fetch under way is
// waited for and what it hands back is removed, never taken nor taken for a
// broken contract; nothing is asked of the extension afterwards.
TEST_F(SystemTest, CancelledFetchesAreWaitedForAndTheirAnswersDropped) {
    start(populateOneFile);
    ext->breakNext("partial", Fault::heldAfterReading);
    auto reading = std::async(std::launch::async, [&] { return system->readRange("f", 0, 8); });
    // Makes sure the fetch has reached the extension before cancelling starts; otherwise there
    // might be nothing under way to wait for.
    ext->waitUntilListingHeld();
    auto cancelling = std::async(std::launch::async, [&] { system->cancelFetches(); });
    // The timeout is the expected result: cancelFetches must not return while the extension still
    // holds the fetch. Releasing it lets both threads finish.
    EXPECT_EQ(cancelling.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    ext->releaseListing();
    cancelling.get();
    EXPECT_TRUE(emptyFolder(folder + "/tmp"));
    // The inner catch checks which error it is and throws it again, because EXPECT_THROW looks at
    // the type alone.
    EXPECT_THROW(
        try { reading.get(); } catch (const fp::Error& e) {
            EXPECT_EQ(e, fp::Error::cocoa(fp::userCancelled));
            throw;
        },
        fp::Error);
    EXPECT_TRUE(system->materializedRanges("f").empty());

    // Cancelling is lasting: later reads and requests fail at once, and the fetch count below is
    // still the one from before.
    EXPECT_THROW(system->readRange("f", 0, 8), fp::Error);
    EXPECT_THROW(system->readFile("f"), fp::Error);
    EXPECT_EQ(requestAndWait(*system->manager(), "f", fp::Range{0, 8}), fp::Error::cocoa(fp::userCancelled));
    system->waitIdle();
    EXPECT_EQ(ext->fetches().size(), 1u);
    EXPECT_TRUE(violations().empty());
}

TEST_F(SystemTest, PersonsRangeReadsArePartialFetchesCutAtTheEnd) {
    start(populateOneFile);
    // The file has 64 bytes, so 100 bytes from 40 are cut to 24, and that cut range is what the
    // extension is asked for. A read starting at 64 is empty, not an error.
    EXPECT_EQ(system->readRange("f", 40, 100), letters64().substr(40));
    ASSERT_EQ(ext->fetches().size(), 1u);
    EXPECT_EQ(ext->fetches()[0].minimalRange, (fp::Range{40, 24}));
    EXPECT_FALSE(ext->fetches()[0].isSystemRequest);
    EXPECT_EQ(system->readRange("f", 64, 10), "");

    // Pieces taken at different times make one file with bytes at their offsets.
    EXPECT_EQ(system->readRange("f", 0, 4), letters64().substr(0, 4));
    // The read of 0+4 was widened to 0+16, while 40+24 stays a piece of its own: bytes 16 to 39
    // are not held, so the two must not be merged.
    EXPECT_EQ(system->materializedRanges("f"), (std::vector<fp::Range>{{0, 16}, {40, 24}}));
    EXPECT_TRUE(emptyFolder(folder + "/tmp"));
}

TEST_F(SystemTest, NewContentVersionDropsTheHeldContents) {
    start(populateOneFile);
    EXPECT_EQ(system->readFile("f"), letters64());
    // Adding the same identifier again changes the file in the extension; the replica hears of it
    // through the sync that follows.
    ext->addFile("f", fp::kRootContainerItemIdentifier, "f.bin", "changed");
    system->syncWorkingSet();
    EXPECT_FALSE(system->replicaFile("f"));
    EXPECT_EQ(system->readFile("f"), "changed");
    // One fetch for each version: the held contents were dropped, so the second read had to ask
    // again.
    EXPECT_EQ(ext->fetches().size(), 2u);
}

TEST_F(SystemTest, ReadingAnItemTheSystemDoesNotKnowFails) {
    start();
    EXPECT_THROW(system->readFile("ghost"), fp::Error);
    // The read fails before any fetch is asked of the extension.
    EXPECT_TRUE(ext->fetches().empty());
}

}  // namespace
}  // namespace tarrow::fptest
