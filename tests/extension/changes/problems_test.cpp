#include <stdexcept>

#include "support/extension/changes_support.hpp"
#include "platform/netpath.hpp"
#include "shared/problems.hpp"

namespace tarrow::testing_ext {
namespace {

using Why = Problems::Why;
using Kind = StorageFailure::Kind;

class ProblemNotes : public ChangesTest {
protected:
    void TearDown() override {
        setOnline(true);
        ChangesTest::TearDown();
    }

    static void setOnline(bool on) {
        online();  // the monitor runs before it is told anything
        platform::netpath::PathMonitor::inject(on);
        for (int i = 0; i < 1000 && online() != on; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(online(), on);
    }

    std::vector<Problems::Entry> entries() {
        std::vector<Problems::Entry> out;
        auto doc = readJson("problems.json");
        if (!doc.is_array()) return out;
        for (const auto& j : doc) {
            Problems::Entry e;
            EXPECT_TRUE(Problems::decode(j, e));
            out.push_back(e);
        }
        return out;
    }

    void note(std::exception_ptr error, const std::string& id = "new:g1:d2/report.pdf",
              std::optional<std::string> parent = "g1:d2", const std::string& name = "report.pdf") {
        peer(ext).noteProblem(std::move(error), id, name, parent, 1234);
    }
};

template <class E>
std::exception_ptr err(E e) {
    return std::make_exception_ptr(std::move(e));
}

TEST_F(ProblemNotes, EachFailureKind) {
    twoAccounts();
    struct Case {
        const char* what;
        std::exception_ptr error;
        std::optional<Why> why;
    };
    const std::vector<Case> cases = {
        {"quota", err(StorageFailure(Kind::quota, 507)), Why::full},
        {"sign-in", err(StorageFailure(Kind::unauthorized, 401)), Why::signIn},
        {"name", err(StorageFailure(Kind::nameNotAllowed, 400)), Why::nameRefused},
        {"unreachable", err(StorageFailure(Kind::unreachable, 0)), Why::unreachable},
        {"no room, too big", err(Placement::NoRoom(Why::tooBig)), Why::tooBig},
        {"no room, names", err(Placement::NoRoom(Why::nameRefused)), Why::nameRefused},
        {"not authenticated", err(fp::Error(fp::notAuthenticated)), Why::signIn},
        {"anything else", err(std::runtime_error("boom")), Why::unreachable},
        {"gone in the account", err(StorageFailure(Kind::notFound, 404)), std::nullopt},
        {"no such item", err(fp::Error(fp::noSuchItem)), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(path("problems.json").c_str());
        logs->clear();
        note(c.error);
        auto list = entries();
        if (!c.why) {
            EXPECT_TRUE(list.empty());
            EXPECT_TRUE(logs->messages().empty());
            continue;
        }
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].why, *c.why);
        EXPECT_EQ(list[0].id, "new:g1:d2/report.pdf");
        EXPECT_EQ(list[0].name, "report.pdf");
        EXPECT_EQ(list[0].path, "Docs/2024/report.pdf");
        EXPECT_EQ(list[0].bytes, 1234);
        EXPECT_EQ(list[0].tries, 1);
        EXPECT_EQ(logs->messages(),
                  (std::vector<std::string>{"not uploaded (" + std::string(Problems::whyName(*c.why)) + ", try 1)"}));
    }
}

TEST_F(ProblemNotes, PathsAsThePersonSeesThem) {
    twoAccounts();
    EXPECT_EQ(peer(ext).displayPath("report.pdf", "g1:d2"), "Docs/2024/report.pdf");
    EXPECT_EQ(peer(ext).displayPath("report.pdf", ""), "report.pdf");
    EXPECT_EQ(peer(ext).displayPath("report.pdf", "g1:gone"), std::nullopt);

    auto quota = err(StorageFailure(Kind::quota, 507));
    note(quota, "new:top", "");
    note(quota, "new:lost", "g1:gone");
    // A changed file: its own identifier, no parent.
    note(quota, "g1:f1", std::nullopt, "a.txt");
    auto list = entries();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].path, "report.pdf");
    EXPECT_EQ(list[1].path, "");
    EXPECT_EQ(list[2].path, "a.txt");
}

TEST_F(ProblemNotes, ARepeatOnlineKeepsItsStartAndOfflineStartsAnew) {
    twoAccounts();
    auto quota = err(StorageFailure(Kind::unreachable, 0));
    const Date first = clock->now();
    note(quota);
    clock->advance(30);
    note(quota);
    auto list = entries();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tries, 2);
    EXPECT_EQ(list[0].since, first);
    EXPECT_EQ(list[0].tried, first + 30);
    EXPECT_EQ(logs->messages().back(), "not uploaded (unreachable, try 2)");

    setOnline(false);
    clock->advance(30);
    note(quota);
    list = entries();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tries, 3);
    EXPECT_EQ(list[0].since, first + 60);
    EXPECT_EQ(list[0].tried, first + 60);
}

}  // namespace
}  // namespace tarrow::testing_ext
