#include "support/extension/bin_support.hpp"

namespace tarrow::testing_ext {
namespace {

constexpr const char* kLandedInRoot = "restored into Tarrow's own folder: the folder it came from has gone";

class PutBackTest : public BinTest {
protected:
    // Deletes through the system and answers the record it left.
    SharedGroup::Deleted deleted(const std::string& id) {
        EXPECT_EQ(removeCode(id), 0);
        auto r = record(id);
        EXPECT_TRUE(r) << id;
        return r.value_or(SharedGroup::Deleted{});
    }
    // a.txt is back in g1's own top folder, asked for by its known id: a
    // store asked without it may make a second top folder.
    void expectInTop() {
        EXPECT_EQ(g1->live("f1")->parent, "groot");
        EXPECT_TRUE(g1->plan.called("unbin:f1>groot"));
        EXPECT_TRUE(g1->rootsMade().empty());
        EXPECT_TRUE(logged(kLandedInRoot));
        EXPECT_EQ(peer(ext).index().turn([](DriveIndex::State& s) { return s.shown.at("g1:f1").parent; }), "");
        EXPECT_FALSE(record("g1:f1"));
    }
    // The failure put back threw, as a storage failure's kind and reason or a File Provider code.
    std::string failureOf(const SharedGroup::Deleted& r) {
        try {
            peer(ext).putBackRecord(r);
        } catch (const StorageFailure& f) {
            return f.description();
        } catch (const fp::Error& e) {
            return "code " + std::to_string(e.code());
        }
        return "none";
    }
};

TEST_F(PutBackTest, ACopyGoesBackIntoItsOldFolder) {
    start();
    auto r = deleted("g1:f1");
    auto signals = workingSetSignals();

    peer(ext).putBackRecord(r);

    EXPECT_EQ(g1->live("f1")->parent, "d1");
    EXPECT_TRUE(g1->plan.called("unbin:f1>d1"));
    EXPECT_FALSE(g1->plan.called("update:"));
    EXPECT_EQ(names("g1:d1"), (std::vector<std::string>{"a.txt", "c.txt"}));
    EXPECT_TRUE(records().empty());
    EXPECT_FALSE(logged(kLandedInRoot));
    EXPECT_GT(workingSetSignals(), signals);
}

TEST_F(PutBackTest, ACopyWhoseFolderWasDeletedTooLandsInTheTopFolder) {
    start();
    auto r = deleted("g1:f1");
    deleted("g1:d1");

    peer(ext).putBackRecord(r);

    expectInTop();
}

// The index lost the folder, and the service put the copy back there anyway.
TEST_F(PutBackTest, ACopyTheServicePutElsewhereIsMovedToTheTarget) {
    start();
    auto r = deleted("g1:f1");
    peer(ext).index().forget({"g1:d1"});
    g1->unbinInto = "d1";

    peer(ext).putBackRecord(r);

    expectInTop();
    EXPECT_TRUE(g1->plan.called("update:f1>groot"));
}

TEST_F(PutBackTest, AFolderComesBackWithItsChildren) {
    start();
    auto r = deleted("g1:d1");
    ASSERT_EQ(names(""), (std::vector<std::string>{"b.txt"}));

    peer(ext).putBackRecord(r);

    EXPECT_EQ(names(""), (std::vector<std::string>{"Docs", "b.txt"}));
    EXPECT_EQ(names("g1:d1"), (std::vector<std::string>{"a.txt", "c.txt"}));
    EXPECT_TRUE(records().empty());
}

TEST_F(PutBackTest, AnAccountWithoutARuntimeFailsThePutBackAfterTheFirstCopy) {
    start();
    auto r = deleted("g1:d1");
    ASSERT_EQ(r.parts.size(), 2u);
    writeAccounts({account("g1", "google", 1, "groot")});
    peer(ext).loadRuntimes();

    EXPECT_EQ(failureOf(r), "code -1000");

    // The copy back in g1 is live and shown; the record keeps only o1's.
    auto left = r;
    left.parts.erase(left.parts.begin());
    EXPECT_EQ(record("g1:d1"), left);
    EXPECT_EQ(left.parts.at(0).account, "o1");
    EXPECT_EQ(g1->live("d1")->parent, "groot");
    EXPECT_EQ(names("g1:d1"), (std::vector<std::string>{"a.txt"}));

    // Once o1 is back, the rest of the record goes back too.
    writeAccounts({account("g1", "google", 1, "groot"), account("o1", "onedrive", 2, "oroot")});
    peer(ext).loadRuntimes();
    peer(ext).putBackRecord(*record("g1:d1"));
    EXPECT_FALSE(record("g1:d1"));
    EXPECT_TRUE(o1->live("od1"));
}

// The copy came back elsewhere and its old folder cannot be looked up: that
// folder is not known to be gone, so the copy is not moved to the top. It is
// out of the bin all the same: shown where the account holds it, and no
// longer listed as Recently Deleted.
TEST_F(PutBackTest, AnOldFolderThatCannotBeLookedUpFailsThePutBackWithTheCopyShownWhereItIs) {
    start();
    auto r = deleted("g1:f1");
    g1->unbinInto = "groot";
    g1->plan.fail("item:d1", StorageFailure(StorageFailure::Kind::unreachable, 503));

    EXPECT_EQ(failureOf(r), StorageFailure(StorageFailure::Kind::unreachable, 503).description());

    EXPECT_FALSE(record("g1:f1"));
    EXPECT_EQ(g1->live("f1")->parent, "groot");
    EXPECT_TRUE(peer(ext).index().turn([](DriveIndex::State& s) {
        auto it = s.shown.find("g1:f1");
        return it != s.shown.end() && it->second.parent.empty() && !s.showsBinCopy("g1:f1");
    }));
    EXPECT_FALSE(g1->plan.called("update:"));
    EXPECT_FALSE(logged(kLandedInRoot));
}

// A service that puts the copy back where it lives (not where it was asked
// to) leaves it in a folder other than the record's: the move to the top
// leaves that folder, not the record's.
TEST_F(PutBackTest, TheMoveToTheTopLeavesTheFolderTheCopyIsIn) {
    g1->put(remote("x9", "Elsewhere", "groot", true));
    start();
    auto r = deleted("g1:f1");
    peer(ext).index().forget({"g1:d1"});
    g1->unbinInto = "x9";

    peer(ext).putBackRecord(r);

    expectInTop();
    auto calls = asked(*g1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "update:f1>groot"), 1);
}

TEST_F(PutBackTest, ARecordWithoutPartsOnlyLeavesTheListAndTheBin) {
    start();
    SharedGroup::Deleted r{"g1:zz", "zz", "zz", false, 0, clock->now(), {}};
    SharedGroup::editDeleted([&](auto& list) { SharedGroup::putDeleted(list, r); });
    auto signals = workingSetSignals();
    auto calls = asked(*g1).size() + asked(*o1).size();

    peer(ext).putBackRecord(r);

    EXPECT_TRUE(records().empty());
    EXPECT_GT(workingSetSignals(), signals);
    EXPECT_EQ(asked(*g1).size() + asked(*o1).size(), calls);
}

}  // namespace
}  // namespace tarrow::testing_ext
