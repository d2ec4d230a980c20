#include <gtest/gtest.h>

#include <stdexcept>

#include "support/shared/container_fixture.hpp"
#include "platform/fileprovider/errors.hpp"
#include "platform/tasks.hpp"
#include "shared/placement.hpp"
#include "shared/problems.hpp"
#include "shared/storage_failure.hpp"

namespace tarrow {
namespace {

using platform::json::Json;
using Problems::Entry;
using Problems::Why;
namespace fp = platform::fileprovider;

TEST(ProblemsRecord, CountsRunsAndMovesTheEntryLast) {
    std::vector<Entry> list;
    auto first = Problems::record(list, "new:p/a", "a", "Docs/a", 10, Why::full, true, 100);
    EXPECT_EQ(first, (Entry{"new:p/a", "a", "Docs/a", 10, Why::full, 100, 100, 1}));
    Problems::record(list, "new:p/b", "b", "Docs/b", 20, Why::signIn, true, 110);

    // Online: the run goes on and the entry moves to the end with the new details.
    auto second = Problems::record(list, "new:p/a", "a2", "Docs/a2", 11, Why::tooBig, true, 120);
    EXPECT_EQ(second, (Entry{"new:p/a", "a2", "Docs/a2", 11, Why::tooBig, 100, 120, 2}));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "new:p/b");
    EXPECT_EQ(list[1], second);

    // Offline: a new run begins but tries keep counting.
    auto third = Problems::record(list, "new:p/a", "a2", "Docs/a2", 11, Why::unreachable, false, 130);
    EXPECT_EQ(third.since, 130);
    EXPECT_EQ(third.tried, 130);
    EXPECT_EQ(third.tries, 3);

    // Duplicates of an id (from a hand-edited file) collapse into one.
    list.push_back(list[0]);
    Problems::record(list, "new:p/b", "b", "Docs/b", 20, Why::signIn, true, 140);
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& e) { return e.id == "new:p/b"; }), 1);
    EXPECT_EQ(list.back().tries, 2);

    Problems::record(list, "c", "c", "c", 1, Why::full, true, 150);
    Problems::drop(list, {"new:p/b", "missing"});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "new:p/a");
    EXPECT_EQ(list[1].id, "c");
}

template <class E>
std::exception_ptr thrown(E e) {
    return std::make_exception_ptr(std::move(e));
}

TEST(ProblemsWhy, ClassifiesEveryKindOfError) {
    using K = StorageFailure::Kind;
    const std::vector<std::pair<std::exception_ptr, std::optional<Why>>> cases = {
        {thrown(Placement::NoRoom(Why::full)), Why::full},
        {thrown(Placement::NoRoom(Why::tooBig)), Why::tooBig},
        {thrown(Placement::NoRoom(Why::nameRefused)), Why::nameRefused},
        {thrown(StorageFailure(K::notFound, 404)), std::nullopt},
        {thrown(StorageFailure(K::unauthorized, 401, "noFreshToken")), Why::signIn},
        {thrown(StorageFailure(K::quota, 507)), Why::full},
        {thrown(StorageFailure(K::nameNotAllowed, 400)), Why::nameRefused},
        {thrown(StorageFailure(K::throttled, 429)), Why::unreachable},
        {thrown(StorageFailure(K::conflict, 409)), Why::unreachable},
        {thrown(StorageFailure(K::unreachable, 0)), Why::unreachable},
        {thrown(StorageFailure(K::other, 500)), Why::unreachable},
        {thrown(fp::Error(fp::noSuchItem)), std::nullopt},
        {thrown(fp::Error(fp::insufficientQuota)), Why::full},
        {thrown(fp::Error(fp::notAuthenticated)), Why::signIn},
        {thrown(fp::Error(fp::serverUnreachable)), Why::unreachable},
        {thrown(fp::Error(fp::syncAnchorExpired)), Why::unreachable},
        {thrown(fp::Error(fp::filenameCollision)), Why::unreachable},
        {thrown(fp::Error(fp::cannotSynchronize)), Why::unreachable},
        {thrown(fp::Error::cocoa(513)), Why::unreachable},
        {thrown(fp::Error(fp::kURLErrorDomain, -1005)), Why::unreachable},
        {thrown(std::runtime_error("disk")), Why::unreachable},
        {thrown(platform::Cancelled()), Why::unreachable},
        {thrown(42), Why::unreachable},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Problems::why(cases[i].first), cases[i].second) << "case " << i;
}

class ProblemsFileTest : public testing_support::ContainerTest {
protected:
    std::string file() const { return path("problems.json"); }
};

TEST_F(ProblemsFileTest, EditsWriteAndPostOnlyRealChanges) {
    EXPECT_EQ(Problems::listFile(), file());
    // Nothing to clear: no file made, nothing posted.
    Problems::clear(file(), {"x"});
    EXPECT_FALSE(exists("problems.json"));
    EXPECT_TRUE(notifier->posts().empty());

    Problems::edit(file(), [](std::vector<Entry>& list) {
        Problems::record(list, "a", "a.bin", "Docs/a.bin", 5, Why::tooBig, true, 50.5);
    });
    EXPECT_EQ(readJson("problems.json"),
              Json::array({{{"id", "a"}, {"name", "a.bin"}, {"path", "Docs/a.bin"}, {"bytes", 5}, {"why", "tooBig"},
                            {"since", 50.5}, {"tried", 50.5}, {"tries", 1}}}));
    EXPECT_EQ(notifier->count("com.quillfen.tarrow.problems-changed"), 1u);

    const auto before = read("problems.json");
    Problems::clear(file(), {"zzz"});
    Problems::edit(file(), [](std::vector<Entry>&) {});
    EXPECT_EQ(read("problems.json"), before);
    EXPECT_EQ(notifier->count("com.quillfen.tarrow.problems-changed"), 1u);

    Problems::clear(file(), {"a"});
    EXPECT_EQ(readJson("problems.json"), Json::array());
    EXPECT_EQ(notifier->count("com.quillfen.tarrow.problems-changed"), 2u);
    EXPECT_TRUE(exists("problems.json.lock"));
}

// A clear that found nothing remembers the list it read; a rewrite of the
// same size and mtime must not be taken for that list.
TEST_F(ProblemsFileTest, ClearSeesTheListAsTheFileHoldsItNow) {
    auto listing = [](const std::string& id) {
        return Json::array({{{"id", id}, {"name", "n"}, {"path", "p"}, {"bytes", 1}, {"why", "full"},
                             {"since", 1}, {"tried", 2}, {"tries", 3}}})
            .dump();
    };
    write("problems.json", listing("b"));
    Problems::clear(file(), {"a"});
    EXPECT_TRUE(notifier->posts().empty());
    rewriteUnseen("problems.json", listing("a"));
    Problems::clear(file(), {"a"});
    EXPECT_EQ(readJson("problems.json"), Json::array());
    EXPECT_EQ(notifier->count("com.quillfen.tarrow.problems-changed"), 1u);
}

TEST_F(ProblemsFileTest, OneBadEntryDoesNotCostTheOthers) {
    Json good = {{"id", "good"}, {"name", "g"}, {"path", "g"}, {"bytes", 1}, {"why", "full"},
                 {"since", 1},   {"tried", 2},  {"tries", 3},  {"extra", "ignored"}};
    Json noTries = good;
    noTries["id"] = "noTries";
    noTries.erase("tries");
    Json oddWhy = good;
    oddWhy["id"] = "oddWhy";
    oddWhy["why"] = "sunspots";
    write("problems.json", Json::array({noTries, good, oddWhy, "junk"}).dump());

    Problems::edit(file(), [](std::vector<Entry>& list) {
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0], (Entry{"good", "g", "g", 1, Why::full, 1, 2, 3}));
        Problems::record(list, "new", "n", "n", 9, Why::signIn, true, 10);
    });
    // What could not be read is written back as it was, after the entries.
    const auto doc = readJson("problems.json");
    ASSERT_EQ(doc.size(), 5u);
    EXPECT_EQ(doc[0]["id"], "good");
    EXPECT_EQ(doc[1]["id"], "new");
    EXPECT_EQ(doc[2], noTries);
    EXPECT_EQ(doc[3], oddWhy);
    EXPECT_EQ(doc[4], "junk");

    // Not a list at all: empty, then replaced by the edit's result.
    write("problems.json", R"({"id":"x"})");
    Problems::edit(file(), [](std::vector<Entry>& list) {
        EXPECT_TRUE(list.empty());
        Problems::record(list, "y", "y", "y", 1, Why::full, true, 1);
    });
    EXPECT_EQ(readJson("problems.json").size(), 1u);
}

}  // namespace
}  // namespace tarrow
