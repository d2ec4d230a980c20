#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "container_fixture.hpp"
#include "platform/process.hpp"
#include "shared/upload_journal.hpp"

namespace tarrow {
namespace {

namespace UJ = UploadJournal;
using Kind = UJ::Look::Kind;
using platform::json::Json;

constexpr double kNow = 900'000'000;
constexpr std::int32_t kOwnPid = 4242;
constexpr std::int32_t kLivePid = 5000;
constexpr std::int32_t kDeadPid = 6000;

bool fakeAlive(std::int32_t pid) { return pid == kLivePid; }

UJ::Entry sending(std::int32_t pid, double age) { return {true, pid, kNow - age, {}, {}, {}}; }
UJ::Entry finished(double age, std::optional<std::string> into = "folder") {
    return {false, 77, kNow - age, std::string("g1"), std::string("remote-1"), std::move(into)};
}

TEST(UploadJournalLook, FirstKeyWithAnEntryDecides) {
    struct Case {
        const char* name;
        UJ::Map before;
        Kind kind;
    };
    const double h = 3600;
    const std::vector<Case> cases = {
        {"nothing filed", {}, Kind::goAhead},
        {"own sender 5 h 59 min old", {{"id:a", sending(kOwnPid, 6 * h - 60)}}, Kind::busy},
        {"own sender 6 h old", {{"id:a", sending(kOwnPid, 6 * h)}}, Kind::goAhead},
        {"live other sender", {{"id:a", sending(kLivePid, h)}}, Kind::busy},
        {"dead sender", {{"id:a", sending(kDeadPid, 60)}}, Kind::goAhead},
        {"finished 23 h ago", {{"id:a", finished(23 * h)}}, Kind::alreadySent},
        {"finished 24 h ago is pruned", {{"id:a", finished(24 * h)}}, Kind::goAhead},
        {"finished without into", {{"id:a", finished(h, std::nullopt)}}, Kind::goAhead},
        {"finished into empty text", {{"id:a", finished(h, "")}}, Kind::alreadySent},
        {"only the second key is filed", {{"file:b", finished(h)}}, Kind::alreadySent},
        {"stale first key outranks finished second",
         {{"id:a", sending(kDeadPid, h)}, {"file:b", finished(h)}},
         Kind::goAhead},
        {"busy first key outranks finished second",
         {{"id:a", sending(kLivePid, h)}, {"file:b", finished(h)}},
         Kind::busy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UJ::Map journal = c.before;
        const auto answer = UJ::look(journal, kNow, {"id:a", "file:b"}, kOwnPid, fakeAlive);
        EXPECT_EQ(answer.kind, c.kind);
        if (c.kind == Kind::goAhead) {
            const UJ::Entry mine{true, kOwnPid, kNow, {}, {}, {}};
            EXPECT_EQ(journal, (UJ::Map{{"id:a", mine}, {"file:b", mine}}));
        } else {
            // Only pruning touches the journal.
            UJ::Map pruned = c.before;
            std::erase_if(pruned, [](auto& kv) { return !UJ::keepRecent(kv.second, kNow); });
            EXPECT_EQ(journal, pruned);
        }
        if (c.kind == Kind::alreadySent) {
            const auto& e = c.before.count("id:a") ? c.before.at("id:a") : c.before.at("file:b");
            EXPECT_EQ(answer, (UJ::Look{Kind::alreadySent, "g1", "remote-1", *e.into}));
        }
    }
}

TEST(UploadJournalLook, PrunesOtherOldEntriesAndFinishFilesEveryKey) {
    platform::process::setPidOverride([] { return 31337; });
    UJ::Map journal = {{"old", finished(86400)}, {"young", finished(10)}};
    EXPECT_EQ(UJ::look(journal, kNow, {"id:x"}, kOwnPid, fakeAlive).kind, Kind::goAhead);
    EXPECT_FALSE(journal.count("old"));
    EXPECT_TRUE(journal.count("young"));

    UJ::finish(journal, {"id:x", "file:y"}, kNow + 5, "o1", "r9", "");
    const UJ::Entry done{false, 31337, kNow + 5, std::string("o1"), std::string("r9"), std::string("")};
    EXPECT_EQ(journal.at("id:x"), done);
    EXPECT_EQ(journal.at("file:y"), done);
    platform::process::setPidOverride(nullptr);
}

TEST(UploadJournalAlive, NoProcessGroupCountsAsASender) {
    platform::process::setAliveOverride([](int) { return true; });
    EXPECT_FALSE(UJ::isAlive(0));
    EXPECT_FALSE(UJ::isAlive(-1));
    EXPECT_FALSE(UJ::isAlive(-4242));
    EXPECT_TRUE(UJ::isAlive(12345));
    platform::process::setAliveOverride(nullptr);

    EXPECT_TRUE(UJ::isAlive(static_cast<std::int32_t>(::getpid())));
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(UJ::isAlive(child));

    // A corrupt entry with pid 0 is taken over, not waited on for hours.
    UJ::Map journal = {{"id:a", sending(0, 60)}};
    EXPECT_EQ(UJ::look(journal, kNow, {"id:a"}, kOwnPid, UJ::isAlive).kind, Kind::goAhead);
}

class UploadJournalFileTest : public testing_support::ContainerTest {};

TEST_F(UploadJournalFileTest, UnchangedJournalIsNotRewritten) {
    // Odd spacing would not survive a rewrite.
    const std::string original = R"({ "id:a" : {"sending":true,"pid":5000,"at":899999000} })";
    write("uploads.json", original);
    const auto answer = UJ::edit([](UJ::Map& j) { return UJ::look(j, kNow, {"id:a"}, kOwnPid, fakeAlive); });
    EXPECT_EQ(answer.kind, Kind::busy);
    EXPECT_EQ(read("uploads.json"), original);

    UJ::forget({"id:zzz"});
    EXPECT_EQ(read("uploads.json"), original);
    EXPECT_TRUE(exists("uploads.json.lock"));

    UJ::forget({"id:zzz", "id:a"});
    EXPECT_EQ(readJson("uploads.json"), Json::object());
    EXPECT_TRUE(notifier->posts().empty());
}

TEST_F(UploadJournalFileTest, BadEntriesAreSkippedButKeptOthersRead) {
    const Json bad = {
        {"noPid", {{"sending", true}, {"at", kNow}}},
        {"hugePid", {{"sending", true}, {"pid", 4294967296LL}, {"at", kNow}}},
        {"textAt", {{"sending", true}, {"pid", 1}, {"at", "now"}}},
        {"scalar", 5},
    };
    Json file = bad;
    file["good"] = {{"sending", false}, {"pid", 1}, {"at", kNow}, {"account", "g"}, {"remote", "r"}, {"into", ""}};
    write("uploads.json", file.dump());
    const auto keys = UJ::edit([](UJ::Map& j) {
        std::vector<std::string> k;
        for (auto& [key, e] : j) k.push_back(key);
        return k;
    });
    EXPECT_EQ(keys, std::vector<std::string>{"good"});

    // A change rewrites the file; what could not be read stays as it was,
    // unless an entry of ours takes its key.
    platform::process::setPidOverride([] { return 99; });
    UJ::edit([](UJ::Map& j) { UJ::finish(j, {"k", "scalar"}, 12.5, "a", "r", "i"); });
    platform::process::setPidOverride(nullptr);
    Json expected = file;
    const Json finished = {{"sending", false}, {"pid", 99}, {"at", 12.5}, {"account", "a"}, {"remote", "r"}, {"into", "i"}};
    expected["k"] = finished;
    expected["scalar"] = finished;
    EXPECT_EQ(readJson("uploads.json"), expected);

    // Not an object at all: empty journal, replaced at the next change.
    write("uploads.json", "[1,2,3]");
    platform::process::setPidOverride([] { return 99; });
    UJ::edit([](UJ::Map& j) { UJ::finish(j, {"k"}, 12.5, "a", "r", "i"); });
    platform::process::setPidOverride(nullptr);
    EXPECT_EQ(readJson("uploads.json"),
              (Json{{"k", {{"sending", false}, {"pid", 99}, {"at", 12.5}, {"account", "a"}, {"remote", "r"}, {"into", "i"}}}}));
}

TEST_F(UploadJournalFileTest, SendingEntriesLeaveOutFinishedFields) {
    UJ::edit([](UJ::Map& j) { return UJ::look(j, kNow, {"id:a"}, kOwnPid, fakeAlive); });
    EXPECT_EQ(readJson("uploads.json"), (Json{{"id:a", {{"sending", true}, {"pid", kOwnPid}, {"at", kNow}}}}));
}

// Edits of many threads share reads and writes; none may be lost or answered
// with another's value, and a body that throws fails its own caller only.
TEST_F(UploadJournalFileTest, ConcurrentEditsAllLandAndKeepTheirOwnAnswers) {
    constexpr int kThreads = 8, kEach = 40;
    std::atomic<int> wrong{0}, thrown{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string key = "id:" + std::to_string(t) + "-" + std::to_string(i);
                auto look = UJ::edit([&](UJ::Map& j) { return UJ::look(j, kNow, {key}, kOwnPid, fakeAlive); });
                if (look.kind != Kind::goAhead) ++wrong;
                auto remote = UJ::edit([&](UJ::Map& j) {
                    UJ::finish(j, {key}, kNow, "g", key, "");
                    return j.at(key).remote;
                });
                if (remote != key) ++wrong;
                try {
                    UJ::edit([](UJ::Map&) -> int { throw std::runtime_error("body failed"); });
                } catch (const std::runtime_error&) {
                    ++thrown;
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(thrown, kThreads * kEach);
    const Json file = readJson("uploads.json");
    ASSERT_EQ(file.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(file["id:3-7"]["remote"], "id:3-7");
    EXPECT_EQ(file["id:3-7"]["sending"], false);
}

}  // namespace
}  // namespace tarrow
