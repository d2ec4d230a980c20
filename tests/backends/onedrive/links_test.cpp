// Links that Graph hands out: followed only within Graph, with the token, and
// never round in circles.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "support/backends/onedrive/onedrive_fixture.hpp"

namespace tarrow::testing {
namespace {

const char* kDeltaPath = R"(/v1\.0/me/drive/items/[^/:]+/delta)";

class OneDriveLinkTest : public OneDriveTest {
protected:
    OneDriveLinkTest() {
        elsewhere.setFallback([](const fakes::Call&) { return Reply::json(200, {{"value", json::array()}}); });
        drive.setPageSize(2);
        for (int i = 0; i < 3; ++i) drive.addFile(app(), "f" + std::to_string(i), "x");
    }

    // The four walks over Graph collections; warming keeps its failure to
    // itself, so its outcome is read from the log.
    struct Walk {
        const char* name;
        std::function<void(OneDriveLinkTest&)> run;
        // Set up by the case before the walk starts (a cursor, say).
        std::function<void(OneDriveLinkTest&)> prepare = {};
    };
    std::vector<Walk> walks() {
        return {
            {"children", [](OneDriveLinkTest& t) { t.api.children(t.app()); }},
            {"warmLinks",
             [](OneDriveLinkTest& t) {
                 t.captureLog();
                 t.api.warmLinks(t.app());
                 auto lines = t.logged();
                 ASSERT_FALSE(lines.empty());
                 const std::string& last = lines.back();
                 if (last.find("addresses failed") != std::string::npos)
                     throw StorageFailure(Kind::other, 0, last.find("badReply") != std::string::npos ? "badReply" : last);
             }},
            {"latestCursor", [](OneDriveLinkTest& t) { t.api.latestCursor(); },
             [](OneDriveLinkTest& t) { t.drive.setRefuseLatestToken(true); }},
            {"changes", [](OneDriveLinkTest& t) { t.api.changes(t.cursor); },
             [](OneDriveLinkTest& t) {
                 t.cursor = t.api.latestCursor();
                 for (int i = 0; i < 3; ++i) t.drive.addFile(t.app(), "g" + std::to_string(i), "x");
             }},
        };
    }
    StorageFailure failureOfWalk(const Walk& walk) {
        return failureOf([&] { walk.run(*this); });
    }

    fakes::FakeServer elsewhere;
    std::string cursor;
};

TEST_F(OneDriveLinkTest, ALinkThatLeavesGraphFailsTheCallAndGetsNoToken) {
    for (const auto& walk : walks()) {
        SCOPED_TRACE(walk.name);
        if (walk.prepare) walk.prepare(*this);
        for (std::string origin : {elsewhere.baseUrl(), "https" + drive.server().baseUrl().substr(4)}) {
            SCOPED_TRACE(origin);
            drive.setLinkOrigin(origin);
            drive.server().clearLog();
            EXPECT_EQ(failureOfWalk(walk), StorageFailure(Kind::other, 0, "badReply"));
            drive.setLinkOrigin("");
        }
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(OneDriveLinkTest, ACursorThatLeavesGraphIsRefusedBeforeAnythingIsSent) {
    std::string cursor = api.latestCursor();
    std::string foreign = elsewhere.baseUrl() + cursor.substr(drive.server().baseUrl().size());
    EXPECT_EQ(failureOf([&] { api.changes(foreign); }), StorageFailure(Kind::other, 0, "badReply"));
    EXPECT_TRUE(elsewhere.requests().empty());
    // The same origin written differently is the same origin.
    std::string upper = "HTTP://127.0.0.1:" + std::to_string(drive.server().port()) +
                        cursor.substr(drive.server().baseUrl().size());
    EXPECT_TRUE(std::holds_alternative<ItemsPage>(api.changes(upper)));
}

TEST_F(OneDriveLinkTest, PagesThatNameThemselvesAgainFailTheWalk) {
    for (const auto& walk : walks()) {
        SCOPED_TRACE(walk.name);
        if (walk.prepare) walk.prepare(*this);
        drive.setRepeatingPages(true);
        drive.server().clearLog();
        EXPECT_EQ(failureOfWalk(walk), StorageFailure(Kind::other, 0, "badReply"));
        std::set<std::string> targets;
        for (const auto& r : drive.server().requests()) EXPECT_TRUE(targets.insert(r.target).second) << r.target;
        drive.setRepeatingPages(false);
    }
}

TEST_F(OneDriveLinkTest, AnUnusableDeltaLinkFailsItsPageSoTheOldCursorStays) {
    std::string cursor = api.latestCursor();
    drive.addFile(app(), "new", "x");
    for (std::string link : {std::string("not a link"), elsewhere.url("/v1.0/me/drive/items/x/delta?token=9")}) {
        SCOPED_TRACE(link);
        json page = {{"value", json::array()}, {"@odata.deltaLink", link}};
        const char* reason = link == "not a link" ? "noDeltaLink" : "badReply";
        drive.server().script("GET", kDeltaPath, {Fault::answer(Reply::json(200, page))});
        EXPECT_EQ(failureOf([&] { api.changes(cursor); }), StorageFailure(Kind::other, 0, reason));
        drive.server().script("GET", kDeltaPath, {Fault::answer(Reply::json(200, page))});
        EXPECT_EQ(failureOf([&] { api.latestCursor(); }), StorageFailure(Kind::other, 0, reason));
    }
    // The kept cursor still brings the change.
    auto page = std::get<ItemsPage>(api.changes(cursor));
    ASSERT_EQ(page.changes.size(), 1u);
    EXPECT_EQ(page.changes[0].item->name, "new");
    EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace tarrow::testing
