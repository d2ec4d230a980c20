// Custom actions through the system stand-in: keep marks, web pages handed
// to the host application, return requests, and every failure's error and log.
#include <future>

#include "extension/changes/actions.hpp"
#include "support/extension/extension_support.hpp"

namespace tarrow::testing_ext {
namespace {


// Every test starts with six items spread over five accounts that differ in what a request for a
// web page meets: g1 and o1 have https pages, c1 has none, n1 has no store at all, and h1 has a
// page that is not https. Tests act through system and read the outcome from the signals, the
// shared files, the notifier and the log.
class ActionsTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        writeAccounts({account("g1", "google", 1, "groot"), account("o1", "onedrive", 2, "oroot"),
                       account("c1", "cloudflare", 3, "croot"), account("n1", "none", 4, "nroot"),
                       account("h1", "google", 5, "hroot")});
        // The factory fills ext while the System is being constructed; the calls on peer(ext)
        // further down depend on that. The store builder is set before the extension is handed
        // back, so the runtimes loaded below are made with it.
        system = std::make_unique<fp::System>(
            fp::Domain{"dom", "Tarrow"}, options, [this](const fp::Domain& d, std::shared_ptr<fp::Manager> m) {
                ext = std::make_shared<FileProviderExtension>(d, std::move(m));
                peer(ext).setStoreBuilder([this](const SharedGroup::Account& a, FileProviderExtension::TokenFn,
                                                 FileProviderExtension::RefusedFn) -> std::shared_ptr<StorageProvider> {
                    if (a.provider == "none") return nullptr;  // an account left without a runtime
                    // Items have web pages under a site per service (none on one).
                    auto s = std::make_shared<MemoryStore>(a.root.value_or("root"));
                    s->site = a.key == "h1"                 ? "http://plain.example"
                              : a.provider == "google"   ? "https://drive.example"
                              : a.provider == "onedrive" ? "https://onedrive.example"
                                                         : "";
                    // The extension and the test share one store, so a test can plan a failure on
                    // it after set-up. n1 returned above and therefore has no entry here.
                    links[a.key] = s;
                    return s;
                });
                return ext;
            });
        peer(ext).loadRuntimes();
        // The items go straight into the index rather than through the stores. Their ids are the
        // account key and the remote id, so f1 of g1 becomes g1:f1.
        peer(ext).index().turn([](DriveIndex::State& s) {
            s.put("g1", remote("f1", "a.txt", "groot"), "groot");
            s.put("g1", remote("d1", "Docs", "groot", true), "groot");
            s.put("o1", remote("x", "b.txt", "oroot"), "oroot");
            s.put("c1", remote("k", "c.txt", "croot"), "croot");
            s.put("n1", remote("m", "d.txt", "nroot"), "nroot");
            s.put("h1", remote("p", "e.txt", "hroot"), "hroot");
            s.rebuild(true);
        });
        system->waitIdle();
        // Taken once the system is idle, so that signals caused by set-up are not counted as the
        // work of an action.
        baseSignals = workingSetSignals();
    }

    // Waits first, so signals still under way are counted. Each comparison adds 1 for the working
    // set and 0 for any other container.
    std::size_t workingSetSignals() {
        system->waitIdle();
        std::size_t n = 0;
        for (const auto& s : system->signals()) n += s == kWorkingSet;
        return n;
    }
    // The error the action failed with; none when it worked.
    std::optional<fp::Error> perform(const std::string& action, const std::vector<std::string>& ids) {
        // Only fp::Error becomes a return value; an exception of another type passes through and
        // fails the test.
        try {
            system->performAction(action, ids);
        } catch (const fp::Error& e) {
            return e;
        }
        return std::nullopt;
    }
    std::vector<platform::LogLine> errorLines() {
        std::vector<platform::LogLine> out;
        for (auto& l : logs->lines())
            if (l.level == platform::LogLevel::error) out.push_back(l);
        return out;
    }
    // An item without user info counts as not kept. Where there is user info, the mark has to be
    // exactly the integer 1.
    bool kept(const std::string& id) {
        auto info = system->lookup(id).userInfo;
        return info && info->at("kept") == fp::UserInfoValue(std::int64_t(1));
    }

    std::map<std::string, std::shared_ptr<MemoryStore>> links;
    // Tests compare against this number plus the signals they expect, since set-up may have sent
    // some of its own.
    std::size_t baseSignals = 0;
};

TEST_F(ActionsTest, KeepAndStopKeepingMarkTheItemsAndSignalOnlyWhenSomethingChanged) {
    // An id of no known account neither fails the action nor drops out of the logged count, which
    // is why the line says 2 although one item is marked. The two ids together cause one signal.
    EXPECT_FALSE(perform(actions::kKeep, {"g1:f1", "nowhere:zz"}));
    EXPECT_TRUE(kept("g1:f1"));
    EXPECT_EQ(workingSetSignals(), baseSignals + 1);
    EXPECT_TRUE(logged("kept 2 items"));

    // Kept already: nothing changes, nothing is signalled, the line still counts the choice.
    logs->clear();
    EXPECT_FALSE(perform(actions::kKeep, {"g1:f1"}));
    EXPECT_EQ(workingSetSignals(), baseSignals + 1);
    EXPECT_TRUE(logged("kept 1 items"));

    EXPECT_FALSE(perform(actions::kStopKeeping, {"g1:f1"}));
    EXPECT_FALSE(kept("g1:f1"));
    EXPECT_EQ(workingSetSignals(), baseSignals + 2);
    EXPECT_TRUE(logged("stopped keeping 1 items"));

    // An empty choice keeps nothing and still completes.
    EXPECT_FALSE(perform(actions::kKeep, {}));
    EXPECT_TRUE(logged("kept 0 items"));
    EXPECT_TRUE(errorLines().empty());
}

TEST_F(ActionsTest, ShowOpensThePageOfTheAccountHoldingTheFirstItem) {
    // The Google action on a OneDrive item opens that item's OneDrive page.
    EXPECT_FALSE(perform(actions::kShowGoogle, {"o1:x", "g1:f1"}));
    // The address travels in a shared file and the notification only tells the host to look there.
    // The first id decides which page it is, so g1:f1 has no effect; the log line carries the host
    // name without the path.
    EXPECT_EQ(read(SharedGroup::kOpenRequest), "https://onedrive.example/files/x");
    EXPECT_EQ(notifier->count(SharedGroup::kOpenWeb), 1u);
    EXPECT_TRUE(logged("asked the app to open onedrive.example"));

    // The other way round: the OneDrive action on a Google folder. Folders have their page under
    // /folders/, files under /files/.
    EXPECT_FALSE(perform(actions::kShowOneDrive, {"g1:d1"}));
    EXPECT_EQ(read(SharedGroup::kOpenRequest), "https://drive.example/folders/d1");
    // Showing a page changes no item, so the working set is not signalled.
    EXPECT_EQ(workingSetSignals(), baseSignals);
}

TEST_F(ActionsTest, FailuresReachTheSystemAsThrownAndAreLoggedOnce) {
    struct Case {
        std::string name;
        std::string action;
        std::vector<std::string> ids;
        fp::Error expected;
    };
    const std::vector<Case> cases = {
        {"no items", actions::kShowGoogle, {}, fp::Error(fp::noSuchItem)},
        {"not shown", actions::kShowGoogle, {"g1:gone"}, fp::Error(fp::noSuchItem)},
        {"the root", actions::kShowOneDrive, {kRoot}, fp::Error(fp::noSuchItem)},
        {"no web pages", actions::kShowGoogle, {"c1:k"}, fp::Error(fp::noSuchItem)},
        // A page the host would not be handed (not https) reaches it no more than a missing one.
        {"address refused", actions::kShowGoogle, {"h1:p"}, fp::Error(fp::noSuchItem)},
        {"no runtime", actions::kShowGoogle, {"n1:m"}, fp::Error(fp::notAuthenticated)},
        // Not mapped to the File Provider's "not authenticated": handed over as the store threw it.
        {"store refuses", actions::kShowOneDrive, {"o1:x"}, fp::Error("TarrowDrive.StorageFailure", 1)},
        {"unknown action", "com.quillfen.tarrow.action.shred", {"g1:f1"}, fp::Error::cocoa(fp::featureUnsupported)},
    };
    // Planned once for the whole table, because the case named "store refuses" is the only one
    // that asks o1 for a page.
    links.at("o1")->plan.fail("webLink", StorageFailure(StorageFailure::Kind::unauthorized, 401));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that the single error line expected below must come from this
        // one.
        logs->clear();
        EXPECT_EQ(perform(c.action, c.ids), c.expected);
        auto errors = errorLines();
        ASSERT_EQ(errors.size(), 1u);
        // A result of 0 from rfind means the message starts with the prefix, which names the
        // action that failed.
        EXPECT_EQ(errors[0].message.rfind("action " + c.action + ": ", 0), 0u) << errors[0].message;
    }
    // Checked after the loop, so a request left behind by any of the cases would show here.
    EXPECT_FALSE(exists(SharedGroup::kOpenRequest));
    EXPECT_EQ(notifier->count(SharedGroup::kOpenWeb), 0u);
}

TEST_F(ActionsTest, ReturnHandsEveryChosenIdToTheHostTheRootAsEmpty) {
    // o1:unknown is not in the index, yet it is handed over like the others and counted: ids are
    // passed on in the order chosen, without dropping those that are not shown.
    EXPECT_FALSE(perform(actions::kReturnOriginal, {kRoot, "g1:f1", "o1:unknown"}));
    EXPECT_EQ(readJson(SharedGroup::kReturnRequest), Json::parse(R"(["", "g1:f1", "o1:unknown"])"));
    EXPECT_EQ(notifier->count(SharedGroup::kReturnOriginal), 1u);
    EXPECT_TRUE(logged("asked the app to return 3 items"));
}

TEST_F(ActionsTest, TheProgressCompletesOnlyWhenTheActionWorked) {
    // Calls the extension directly, because the progress object is needed and perform gives back
    // only the error. Waiting on the future makes sure the action has answered before the
    // completed count is read.
    auto run = [&](const std::string& action) {
        std::promise<std::optional<fp::Error>> answered;
        auto progress = ext->performActionWithIdentifier(action, {"g1:f1"},
                                                         [&](std::optional<fp::Error> e) { answered.set_value(e); });
        auto error = answered.get_future().get();
        return std::make_pair(progress->completedUnitCount(), error.has_value());
    };
    EXPECT_EQ(run(actions::kKeep), std::make_pair(std::int64_t(1), false));
    EXPECT_EQ(run("com.quillfen.tarrow.action.unknown"), std::make_pair(std::int64_t(0), true));
}

}  // namespace
}  // namespace tarrow::testing_ext
