// Answers that break the framework's contracts are caught and name the call.
#include <chrono>
#include <thread>

#include "support/platform/fileprovider/system_fixture.hpp"

namespace tarrow::fptest {
namespace {

// Long enough that the range 20+4 used below lies well inside the file, away from its end.
std::string bytes64() { return std::string(64, 'q'); }

// One row of the table: kind and fault choose which of the extension's answers goes wrong and how,
// and act is the system call that runs into it.
struct Case {
    // Becomes the last part of the test's name, so it must be unique and made of characters
    // GoogleTest accepts there.
    const char* name;
    const char* kind;
    Fault fault;
    std::function<void(fp::System&)> act;
    bool actionThrows;  // the violation reaches the caller (otherwise it comes later, from another thread)
    // Looked for as a part of the reported text, so a row may give just the piece that matters to
    // it.
    const char* message;
};

class ContractTest : public SystemTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ContractTest, IsCaughtNamingTheCall) {
    const Case& c = GetParam();
    // Bounds the wait in the rows where the extension does not answer at all.
    options.completionTimeout = 1;
    start([](FakeExtension& e) {
        e.addFolder("d", fp::kRootContainerItemIdentifier, "D");
        e.addFile("f", fp::kRootContainerItemIdentifier, "f.bin", bytes64());
    });
    // Set after start, so that nothing start itself asks of the extension can use up the fault.
    ext->breakNext(c.kind, c.fault);
    if (c.actionThrows) {
        EXPECT_THROW(c.act(*system), fp::ContractViolation);
    } else {
        EXPECT_NO_THROW(c.act(*system));
    }
    // A second answer may come from another thread after act has returned, so poll for up to 200
    // times 5 ms, about a second, and stop at the first violation.
    for (int i = 0; i < 200 && violations().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto seen = violations();
    // Exactly one: a single fault must not be reported twice. Being an ASSERT, it also guards the
    // indexing below.
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_NE(seen[0].find(c.message), std::string::npos) << seen[0];
    // The fixture and the system must tell the same story.
    EXPECT_EQ(system->violations(), seen);
}

void lookupF(fp::System& s) { s.lookup("f"); }
void readF(fp::System& s) { s.readFile("f"); }
// With an alignment of 8, a proper answer to 20+4 starts at 16 or another multiple of 8 not above
// 20, and reaches at least 24. The misaligned row starts at 17; the short one, 16+7, stops at 23.
void partF(fp::System& s) { s.readRange("f", 20, 4); }
void openRoot(fp::System& s) { s.openFolder(fp::kRootContainerItemIdentifier); }
// Asks for two items, so the rows can tell that the report names the one whose answer was missing
// or doubled.
void thumbs(fp::System& s) { s.thumbnails({"f", "d"}, {512, 512}); }
void mkdir(fp::System& s) { s.createFolder(fp::kRootContainerItemIdentifier, "New"); }
void rm(fp::System& s) { s.remove("f"); }

// The rows with actionThrows false are those where an answer or an end is given twice: the first
// one already satisfied the caller, so the call returns normally and the report follows. In the
// other rows the caller has no usable result and gets the violation thrown.
INSTANTIATE_TEST_SUITE_P(
    Violations, ContractTest,
    ::testing::Values(
        Case{"twice", "item", Fault::answerTwice, lookupF, false,
             "itemForIdentifier(f): completion handler called more than once"},
        Case{"never", "item", Fault::neverAnswer, lookupF, true, "itemForIdentifier(f): completion handler never called"},
        Case{"progressFirst", "item", Fault::progressFirst, lookupF, true,
             "itemForIdentifier(f): progress completed before the completion handler was called"},
        Case{"neither", "item", Fault::neitherNorError, lookupF, true, "itemForIdentifier(f): answered neither"},
        Case{"deleteProgressFirst", "delete", Fault::progressFirst, rm, true,
             "deleteItemWithIdentifier(f): progress completed before"},
        Case{"fetchNeither", "fetch", Fault::neitherNorError, readF, true,
             "fetchContentsForItemWithIdentifier(f): answered without a file"},
        Case{"fetchMissingFile", "fetch", Fault::missingFile, readF, true, "handed back a file that does not exist"},
        Case{"misaligned", "partial", Fault::misaligned, partF, true,
             "fetchPartialContentsForItemWithIdentifier(f, 20+4): served 17+15, which does not start on a multiple of 8"},
        Case{"short", "partial", Fault::tooShort, partF, true, "served 16+7, which ends neither"},
        Case{"offsets", "partial", Fault::offsetZero, partF, true, "bytes are not at their own offsets"},
        Case{"partialTwice", "partial", Fault::answerTwice, partF, false,
             "fetchPartialContentsForItemWithIdentifier(f, 20+4): completion handler called more than once"},
        Case{"createNeither", "create", Fault::neitherNorError, mkdir, true,
             "createItemBasedOnTemplate(NSFileProviderRootContainerItemIdentifier/New): answered neither"},
        Case{"listTwice", "list", Fault::finishTwice, openRoot, false,
             "enumerateItemsForObserver(NSFileProviderRootContainerItemIdentifier): finishEnumeratingUpToPage after the enumeration finished"},
        Case{"listNever", "list", Fault::neverAnswer, openRoot, true, "the enumeration never finished"},
        Case{"thumbMissing", "thumbnails", Fault::neverAnswer, thumbs, true, "completed without a per-thumbnail answer for f"},
        Case{"thumbTwice", "thumbnails", Fault::answerTwice, thumbs, false, "per-thumbnail answer for f given twice"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(SystemTest, AnswersWithNeitherItemNorErrorWhereThePlatformTakesThem) {
    start([](FakeExtension& e) { e.addFile("f", fp::kRootContainerItemIdentifier, "f.bin", "x"); });
    // A creation that may already exist, without contents.
    fp::ItemProperties t;
    t.parentItemIdentifier = fp::kRootContainerItemIdentifier;
    t.filename = "maybe.txt";
    t.contentType = "public.plain-text";
    // The same answer is a violation in the createNeither row above; mayAlreadyExist is what makes
    // it acceptable here.
    EXPECT_EQ(system->create(t, std::nullopt, fp::createOptions::mayAlreadyExist), std::nullopt);
    // A modification answered without an item leaves the replica as it was.
    ext->breakNext("modify", Fault::neitherNorError);
    EXPECT_EQ(system->trash("f"), std::nullopt);
    // Still under the root: without an item in the answer, the replica must not assume that the
    // move to the trash took place.
    EXPECT_EQ(system->replicaItem("f")->parentItemIdentifier, fp::kRootContainerItemIdentifier);
    EXPECT_TRUE(violations().empty());
}

TEST_F(SystemTest, WorkingSetEnumerationThatNeverFinishesIsReported) {
    options.completionTimeout = 1;
    start();
    ext->breakNext("list", Fault::neverAnswer);
    // With its anchors expired the sync cannot go on from changes and lists the working set anew,
    // which is the call the "list" fault waits for.
    ext->expireAnchors();
    // The sync does not throw for this. The report is there once it returns, so no polling is
    // needed.
    system->syncWorkingSet();
    auto seen = violations();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "enumerateItemsForObserver(working set): the enumeration never finished");
}

TEST_F(SystemTest, AnAnswerThatComesAfterTheSystemStoppedWaitingIsReported) {
    // The system may take up the extension's task on its own thread, so the
    // answer is there when it looks: the time still counts from the question.
    struct Late {
        const char* kind;
        std::function<void(fp::System&)> act;
        bool actionThrows;  // the working set's own sync only reports
        const char* message;
    };
    const Late cases[] = {
        {"item", lookupF, true, "itemForIdentifier(f): completion handler called after the system stopped waiting"},
        {"changes", [](fp::System& s) { s.syncWorkingSet(); }, false,
         "enumerateChangesForObserver(working set): the enumeration finished after the system stopped waiting"},
    };
    // Shorter than the delay of 0.4 set below, so each answer does arrive, but 0.1 after the
    // system's limit has passed.
    options.completionTimeout = 0.3;
    start([](FakeExtension& e) { e.addFile("f", fp::kRootContainerItemIdentifier, "f.bin", bytes64()); });
    ext->lateBy = 0.4;
    for (const auto& c : cases) {
        // A fault serves one call, so it is set again on each pass for that row's kind.
        ext->breakNext(c.kind, Fault::answerLate);
        if (c.actionThrows) EXPECT_THROW(c.act(*system), fp::ContractViolation) << c.kind;
        else EXPECT_NO_THROW(c.act(*system)) << c.kind;
        // Takes the reports away as it reads them, so the second pass sees its own message alone.
        // Here the whole text is compared, not a part.
        EXPECT_EQ(takeViolations(), std::vector<std::string>{c.message});
    }
}

}  // namespace
}  // namespace tarrow::fptest
