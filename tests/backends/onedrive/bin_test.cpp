// Rename and move, the account's bin folder, stamped names and the purge.
#include <gtest/gtest.h>

#include "support/backends/onedrive/onedrive_fixture.hpp"
#include "platform/text.hpp"

namespace tarrow::testing {
namespace {

// Matches one item addressed by its id. The colon is excluded so that requests addressed by path
// don't count. The deletes of the purge go to the same address, so their checks use it too.
const char* kPatch = R"(/v1\.0/me/drive/items/[^/:]+)";
constexpr double kDay = 86400;

// The result is dereferenced unchecked, so pass nothing but literals that are known to parse.
Date at(const char* iso) { return *platform::text::parseISO8601(iso); }

class OneDriveBinTest : public OneDriveTest {
protected:
    // A fixed zone two hours ahead of UTC makes stamps independent of the machine: 10:20:30Z is
    // written as 122030 throughout, unless a test sets its own zone.
    OneDriveBinTest() { api.setTimeZone([](Date) { return std::int64_t{7200}; }); }

    // Bodies of the logged PATCH requests, with the latest at the back. Clearing the server's log
    // empties this as well.
    std::vector<json> patches() {
        std::vector<json> out;
        for (const auto& r : drive.server().requests("PATCH", kPatch)) out.push_back(r.jsonBody());
        return out;
    }
};

// The offsets are chosen so that the date changes too. Five hours back turns 03:00 on 1 January
// into 22:00 on 31 December, and five and a half hours ahead turns 20:00 on 28 February into 01:30
// on the 29th of a leap year.
TEST_F(OneDriveBinTest, StampsAreLocalTimeInTheInjectedZone) {
    struct Case {
        std::int64_t offset;
        const char* instant;
        const char* stamp;
    } cases[] = {
        {0, "2024-05-01T10:20:30Z", "2024-05-01 102030"},
        {7200, "2024-05-01T22:59:59Z", "2024-05-02 005959"},
        {-18000, "2024-01-01T03:00:00Z", "2023-12-31 220000"},
        {19800, "2024-02-28T20:00:00.900Z", "2024-02-29 013000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instant);
        std::int64_t offset = c.offset;
        // The offset is captured by value, so the function stays valid however long the api holds
        // on to it.
        api.setTimeZone([offset](Date) { return offset; });
        std::string name = api.binNameFor("report.pdf", at(c.instant));
        EXPECT_EQ(name, std::string(c.stamp) + " report.pdf");
        // A stamp holds whole seconds, so the 0.900 of the last case is lost and the floor is what
        // reads back.
        EXPECT_EQ(api.stampOf(name), std::floor(at(c.instant)));
    }
}

TEST_F(OneDriveBinTest, StampsReadBackAcrossAZoneChange) {
    // Summer time begins at 2024-03-31T01:00:00Z in this zone.
    Date change = at("2024-03-31T01:00:00Z");
    // The offset depends on the instant, which isn't known yet when a stamp is read. 00:30Z is
    // written as 013000. Taking the offset that holds at 01:30Z, 7200, would read it as 23:30Z, an
    // hour early; the right one is 3600.
    api.setTimeZone([change](Date d) { return d < change ? std::int64_t{3600} : std::int64_t{7200}; });
    for (const char* instant : {"2024-03-31T00:30:00Z", "2024-03-31T02:30:00Z", "2024-10-01T12:00:00Z"}) {
        std::string name = api.binNameFor("x.txt", at(instant));
        EXPECT_EQ(api.stampOf(name), at(instant)) << name;
    }
}

TEST_F(OneDriveBinTest, BinNamesAreCutToTwoHundredFiftyCharacters) {
    Date when = at("2024-05-01T10:20:30Z");
    // An e followed by a combining accent: two code points in three bytes, but one character to a
    // reader. The limit counts it as one, so 240 of them are cut to 232 and none is split.
    std::string combining = "e\xCC\x81";
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // The stamp takes 17 characters and the blank one, which leaves 232 of 250 for the name. A
    // name of exactly 232 is kept whole. In the fourth case the cut falls right after " .", and
    // both characters go, leaving 230.
    struct Case {
        std::string name;
        std::string kept;  // what follows the stamp and its blank
    } cases[] = {
        {std::string(232, 'a'), std::string(232, 'a')},
        {std::string(240, 'b'), std::string(232, 'b')},
        {repeat(combining, 240), repeat(combining, 232)},
        // A cut that would end in a dot or a blank drops them.
        {std::string(230, 'c') + " ." + std::string(20, 'd'), std::string(230, 'c')},
        {std::string(231, 'c') + "." + std::string(20, 'd'), std::string(231, 'c')},
    };
    for (const auto& c : cases) {
        std::string name = api.binNameFor(c.name, when);
        EXPECT_EQ(name, "2024-05-01 122030 " + c.kept);
        // The shortened name also has to pass the api's own check, or the move into the bin would
        // use a name it refuses.
        EXPECT_FALSE(OneDriveAPI::refusesName(name));
    }
}

TEST_F(OneDriveBinTest, StampsThatDoNotReadAreNone) {
    // Each name breaks one thing: nothing after the stamp, month 13, 30 February, hour 24, a T for
    // the blank, or no stamp at all. The purge goes by the stamp, so a name read too generously
    // could get a file deleted.
    for (const char* name : {"2024-05-01 122030", "2024-05-01 122030 ", "2024-13-01 122030 x", "2024-02-30 122030 x",
                             "2024-05-01 242030 x", "2024-05-01T122030 x", "report from 2024.pdf"})
        EXPECT_FALSE(api.stampOf(name)) << name;
    // The shortest name that does read: one character after the stamp and its blank.
    EXPECT_TRUE(api.stampOf("2024-05-01 122030 x"));
}

TEST_F(OneDriveBinTest, BinningMovesTheItemUnderAStampedName) {
    // The stamp comes from the injected clock, shifted by the fixture's two hours.
    clock->setNow(at("2024-05-01T10:20:30Z"));
    std::string docs = drive.addFolder(app(), "Docs");
    std::string file = drive.addFile(docs, "a.txt", "x");
    api.bin(file);
    std::string bin = binId();
    ASSERT_FALSE(bin.empty());
    // The id of the new folder is remembered, which is what spares the second call below its
    // lookup.
    EXPECT_EQ(api.memo()->bin(), bin);
    auto moved = drive.find(file);
    EXPECT_EQ(moved->parent, bin);
    EXPECT_EQ(moved->name, "2024-05-01 122030 a.txt");
    // Name and parent travel in one request, so the item is never seen in the bin without its
    // stamp. The rename behaviour is what lets a second a.txt in later under another name.
    EXPECT_EQ(patches().back(), (json{{"name", "2024-05-01 122030 a.txt"},
                                      {"parentReference", {{"id", bin}}},
                                      {"@microsoft.graph.conflictBehavior", "rename"}}));
    // Listings never show the bin.
    EXPECT_EQ(api.children(app()).size(), 1u);

    // The same name binned in the same second lands beside it.
    std::string twin = drive.addFile(docs, "a.txt", "y");
    // Cleared so that the lookup check at the end sees the second call's requests alone.
    drive.server().clearLog();
    api.bin(twin);
    EXPECT_EQ(drive.find(twin)->parent, bin);
    EXPECT_EQ(drive.find(twin)->name, "2024-05-01 122030 a 1.txt");
    // The bin folder is known now: no lookup.
    EXPECT_TRUE(drive.server().requests("GET", R"(.*:/[^/]+:)").empty());
}

TEST_F(OneDriveBinTest, BinningAGoneItemSucceedsAtOnce) {
    std::string file = drive.addFile(app(), "a.txt", "x");
    drive.remove(file);
    api.bin(file);
    // One request is enough to learn that the item is gone, and no bin folder is made for it.
    EXPECT_EQ(drive.server().requestCount(), 1u);
    EXPECT_TRUE(binId().empty());
}

TEST_F(OneDriveBinTest, AVanishedBinFolderIsMadeAgain) {
    std::string first = drive.addFile(app(), "a.txt", "x");
    api.bin(first);
    std::string oldBin = binId();
    // The api still remembers this id when the next file is binned, so it has to notice that the
    // folder is gone, make another and replace what it remembers.
    drive.remove(oldBin);
    std::string second = drive.addFile(app(), "b.txt", "x");
    api.bin(second);
    std::string newBin = binId();
    ASSERT_FALSE(newBin.empty());
    EXPECT_NE(newBin, oldBin);
    EXPECT_EQ(drive.find(second)->parent, newBin);
    EXPECT_EQ(api.memo()->bin(), newBin);
}

// A plain file holds the bin's name, so no folder can be made there. Binning fails with a conflict
// and leaves the item where it was, and emptying finds no bin and doesn't touch the file.
TEST_F(OneDriveBinTest, OnlyAFolderIsTheBin) {
    std::string impostor = drive.addFile(app(), ".Tarrow Bin", "not a folder");
    std::string file = drive.addFile(app(), "a.txt", "x");
    Date now = at("2024-06-30T12:00:00Z");
    EXPECT_EQ(failureOf([&] { api.bin(file); }).kind, Kind::conflict);
    EXPECT_EQ(drive.find(file)->parent, app());
    // Nothing may be remembered here, or later moves would aim at a file.
    EXPECT_FALSE(api.memo()->bin());
    EXPECT_EQ(api.emptyBin(now), 0);
    EXPECT_FALSE(drive.find(impostor)->deleted);
    // Once the name is free the bin is made and used.
    drive.remove(impostor);
    api.bin(file);
    EXPECT_EQ(drive.find(file)->parent, binId());
}

TEST_F(OneDriveBinTest, TheBinIsFoundAndHiddenWhateverTheCaseOfItsName) {
    // The service hands out this folder for the bin's name, so it is the bin
    // and hidden like it, in listings and in the feed.
    std::string bin = drive.addFolder(app(), ".tarrow BIN");
    // Asking for a cursor already finds the bin, as the next line shows, so changes read from that
    // cursor can hide it.
    std::string cursor = api.latestCursor();
    EXPECT_EQ(api.memo()->bin(), bin);
    std::string file = drive.addFile(app(), "a.txt", "x");
    api.bin(file);
    EXPECT_EQ(drive.find(file)->parent, bin);
    auto listed = api.children(app());
    EXPECT_TRUE(listed.empty());
    // Renaming the bin puts it in the feed under yet another spelling. Its entry still has to come
    // without an item.
    drive.move(bin, app(), ".TARROW bin");
    auto page = std::get<ItemsPage>(api.changes(cursor));
    for (const auto& change : page.changes) EXPECT_FALSE(change.item) << change.id;
    // Elsewhere a folder of that name is a person's own.
    std::string docs = drive.addFolder(app(), "Docs");
    drive.addFolder(docs, ".Tarrow Bin");
    EXPECT_EQ(api.children(docs).size(), 1u);
}

TEST_F(OneDriveBinTest, MovesIntoTheBinThatKeepFailing) {
    std::string file = drive.addFile(app(), "a.txt", "x");
    // Not found twice while the item stays readable: nothing more to do.
    drive.server().script("PATCH", kPatch, {Fault::status(404), Fault::status(404)});
    EXPECT_NO_THROW(api.bin(file));
    EXPECT_EQ(patches().size(), 2u);
    // Any other refusal is the failure.
    drive.server().script("PATCH", kPatch, {Fault::status(403)});
    EXPECT_EQ(failureOf([&] { api.bin(file); }).kind, Kind::unauthorized);
    // The second answer decides: a conflict after the 404 is reported and not swallowed.
    drive.server().script("PATCH", kPatch, {Fault::status(404), Fault::status(409)});
    EXPECT_EQ(failureOf([&] { api.bin(file); }).kind, Kind::conflict);
}

TEST_F(OneDriveBinTest, EmptyingTheBinDeletesEntriesOlderThanThirtyDays) {
    Date now = at("2024-06-30T12:00:00Z");
    EXPECT_EQ(api.emptyBin(now), 0);  // no bin folder: nothing listed, nothing made
    EXPECT_TRUE(binId().empty());
    EXPECT_TRUE(drive.server().requests("GET", R"(.*/children)").empty());

    // Asking for the folder makes it, which emptying the bin above did not.
    std::string bin = api.binFolder();
    // One second beyond thirty days is due, while exactly thirty days, further down, is not. The
    // comparison is strict.
    std::string due = drive.addFile(bin, api.binNameFor("due.txt", now - 30 * kDay - 1), "x");
    std::string dueFolder = drive.addFolder(bin, api.binNameFor("old folder", now - 40 * kDay));
    // Goes with its folder and is not counted: two entries are due, so two deletes are sent.
    drive.addFile(dueFolder, "inside", "x");
    std::string exact = drive.addFile(bin, api.binNameFor("exact.txt", now - 30 * kDay), "x");
    std::string fresh = drive.addFile(bin, api.binNameFor("fresh.txt", now - kDay), "x");
    // Old by its date, but with nothing after the stamp it doesn't read as one. Entries without a
    // readable stamp are kept, however old they look.
    std::string shortName = drive.addFile(bin, "2024-01-01 000000", "x");
    std::string plain = drive.addFile(bin, "an old report from 2020.txt", "x");
    EXPECT_EQ(api.emptyBin(now), 2);
    EXPECT_TRUE(drive.find(due)->deleted);
    EXPECT_TRUE(drive.find(dueFolder)->deleted);
    for (const auto& kept : {exact, fresh, shortName, plain}) EXPECT_FALSE(drive.find(kept)->deleted);
    EXPECT_EQ(drive.server().requests("DELETE", kPatch).size(), 2u);
}

TEST_F(OneDriveBinTest, EmptyingTheBinCountsGoneEntriesAndStopsAtARefusal) {
    Date now = at("2024-06-30T12:00:00Z");
    std::string bin = api.binFolder();
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(drive.addFile(bin, api.binNameFor("f" + std::to_string(i), now - 31 * kDay), "x"));
    // The first delete is answered 404 (and so stays in the fake): counted all the same.
    drive.server().script("DELETE", kPatch, {Fault::status(404)});
    // An entry that is already gone counts as emptied, so all four are reported although the fake
    // still holds the first.
    EXPECT_EQ(api.emptyBin(now), 4);
    EXPECT_FALSE(drive.find(ids[0])->deleted);

    // A refusal ends the run; what was deleted before it stays deleted.
    drive.server().script("DELETE", kPatch, {Fault::pass(), Fault::status(403)});
    drive.addFile(bin, api.binNameFor("g", now - 31 * kDay), "x");
    // The failure is thrown, so the caller doesn't learn how many entries were deleted before it.
    EXPECT_EQ(failureOf([&] { api.emptyBin(now); }).kind, Kind::unauthorized);
    EXPECT_TRUE(drive.find(ids[0])->deleted);
    EXPECT_EQ(drive.liveChildren(bin).size(), 1u);
}

// Name and folder come from the caller; the stamp is not used to work out the old name.
TEST_F(OneDriveBinTest, UnbinningPutsTheItemWhereItIsAsked) {
    std::string docs = drive.addFolder(app(), "Docs");
    std::string a = drive.addFile(docs, "a.txt", "x");
    std::string b = drive.addFile(docs, "b.txt", "x");
    api.bin(a);
    api.bin(b);
    api.unbin(a, "a.txt", docs);
    EXPECT_EQ(drive.find(a)->parent, docs);
    EXPECT_EQ(drive.find(a)->name, "a.txt");
    // Into the app folder, where the name is taken: the service picks one.
    drive.addFile(app(), "b.txt", "other");
    api.unbin(b, "b.txt", app());
    EXPECT_EQ(drive.find(b)->parent, app());
    EXPECT_EQ(drive.find(b)->name, "b 1.txt");
    drive.remove(docs);
    // A target folder that is gone is a failure. The item is not put somewhere else instead.
    EXPECT_EQ(failureOf([&] { api.unbin(a, "a.txt", docs); }).kind, Kind::notFound);
}

// The cases run in order on the same file, each starting where the last one left it: b.txt, then
// Other, then c.txt back in Docs. The parent is sent when a target is given and differs from the
// folder it comes from, so equal folders add nothing to the body.
TEST_F(OneDriveBinTest, UpdatesSendOnlyWhatChanges) {
    std::string docs = drive.addFolder(app(), "Docs");
    std::string other = drive.addFolder(app(), "Other");
    std::string file = drive.addFile(docs, "a.txt", "x");
    struct Case {
        std::optional<std::string> name, from, to;
        std::optional<json> body;  // none: no request
        std::string parent, newName;
    } cases[] = {
        {"b.txt", docs, docs, json{{"name", "b.txt"}}, docs, "b.txt"},
        {std::nullopt, std::nullopt, other, json{{"parentReference", {{"id", other}}}}, other, "b.txt"},
        {"c.txt", other, docs, json{{"name", "c.txt"}, {"parentReference", {{"id", docs}}}}, docs, "c.txt"},
        {std::nullopt, docs, docs, std::nullopt, docs, "c.txt"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, docs, "c.txt"},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so the requests counted below belong to this update alone.
        drive.server().clearLog();
        auto updated = api.update(file, c.name, c.from, c.to);
        EXPECT_EQ(updated.parent, c.parent);
        EXPECT_EQ(updated.name, c.newName);
        auto sent = patches();
        if (c.body) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], *c.body);
            EXPECT_EQ(drive.server().requests("PATCH", kPatch)[0].queryParam("$select"), OneDriveAPI::itemFields);
        } else {
            // With nothing to change no PATCH goes out, yet the returned item, checked above,
            // still has its current name and parent.
            EXPECT_TRUE(sent.empty());
        }
    }
    drive.addFile(docs, "taken.txt", "x");
    // Unlike binning and unbinning, an update onto a taken name is refused and not given a number,
    // so the caller has to choose another.
    EXPECT_EQ(failureOf([&] { api.update(file, std::string("taken.txt"), std::nullopt, std::nullopt); }),
              StorageFailure(Kind::conflict, 409, "nameAlreadyExists"));
    std::string gone = drive.addFile(docs, "gone", "x");
    drive.remove(gone);
    // Nothing would change here, but the item is still looked up, so a missing one is reported.
    EXPECT_EQ(failureOf([&] { api.update(gone, std::nullopt, docs, docs); }).kind, Kind::notFound);
}

}  // namespace
}  // namespace tarrow::testing
