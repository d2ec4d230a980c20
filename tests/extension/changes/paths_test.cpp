#include <future>

#include "support/extension/changes_support.hpp"

namespace tarrow::testing_ext {
namespace {

struct Made {
    std::string name;
    std::string parent;
    friend bool operator==(const Made&, const Made&) = default;
};

// The folders the store made, in order.
std::vector<Made> made(const MemoryStore& store) {
    std::vector<Made> out;
    for (const auto& f : store.foldersMade()) out.push_back({f.name, f.parent.value_or("")});
    return out;
}

// Runs `n` callers of ensureFolder at once and gathers what each got.
std::vector<std::future<std::string>> callers(const std::shared_ptr<FileProviderExtension>& ext, int n,
                                              const std::string& account, const std::string& folder) {
    std::vector<std::future<std::string>> out;
    for (int i = 0; i < n; ++i)
        out.push_back(std::async(std::launch::async, [=] { return peer(ext).ensureFolder(account, folder); }));
    return out;
}

bool making(const std::shared_ptr<FileProviderExtension>& ext) {
    return peer(ext).pathsBeingMade() > 0;
}

std::vector<std::string> partAccounts(const std::shared_ptr<FileProviderExtension>& ext, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& [account, remote] : peer(ext).index().parts(id)) out.push_back(account);
    return out;
}

TEST_F(ChangesTest, TenCallersForOneFolderMakeItOnce) {
    twoAccounts();
    auto store = this->store("o1");
    store->plan.close("makeFolder");
    auto waiting = callers(ext, 10, "o1", "g1:d1");
    ASSERT_TRUE(store->plan.waitEntered("makeFolder", 1));
    // Give the other callers time to join the making under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(making(ext));
    store->plan.open("makeFolder");
    for (auto& w : waiting) EXPECT_EQ(w.get(), "made1");

    EXPECT_EQ(made(*store), (std::vector<Made>{{"Docs", "oroot"}}));
    EXPECT_FALSE(making(ext));
    EXPECT_EQ(partAccounts(ext, "g1:d1"), (std::vector<std::string>{"g1", "o1"}));
    EXPECT_EQ(peer(ext).ensureFolder("o1", "g1:d1"), "made1");
    EXPECT_EQ(made(*store).size(), 1u);
}

TEST_F(ChangesTest, TwoMissingLevelsAreMadeTopDownUnderTheirOwnNames) {
    twoAccounts();
    EXPECT_EQ(peer(ext).ensureFolder("o1", "g1:d2"), "made2");
    EXPECT_EQ(made(*store("o1")), (std::vector<Made>{{"Docs", "oroot"}, {"2024", "made1"}}));
    EXPECT_EQ(partAccounts(ext, "g1:d2"), (std::vector<std::string>{"g1", "o1"}));
    bool shielded = peer(ext).index().turn([](DriveIndex::State& s) {
        return s.local.count(std::string("o1:made1")) && s.local.count(std::string("o1:made2"));
    });
    EXPECT_TRUE(shielded);
    // The folder's own account and the top folder need no making.
    EXPECT_EQ(peer(ext).ensureFolder("g1", "g1:d2"), "d2");
    EXPECT_EQ(peer(ext).ensureFolder("g1", ""), "groot");
    EXPECT_EQ(made(*store("g1")).size(), 0u);
}

TEST_F(ChangesTest, AFailureReachesEveryWaiterAtEveryLevelAndIsNotKept) {
    twoAccounts();
    auto store = this->store("o1");
    store->plan.fail("makeFolder", StorageFailure(StorageFailure::Kind::quota, 507));
    store->plan.close("makeFolder");
    auto lower = callers(ext, 5, "o1", "g1:d2");
    auto upper = callers(ext, 5, "o1", "g1:d1");
    ASSERT_TRUE(store->plan.waitEntered("makeFolder", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    store->plan.open("makeFolder");
    for (auto* group : {&lower, &upper})
        for (auto& w : *group) EXPECT_THROW(
                {
                    try {
                        w.get();
                    } catch (const StorageFailure& f) {
                        EXPECT_EQ(f.kind, StorageFailure::Kind::quota);
                        throw;
                    }
                },
                StorageFailure);
    EXPECT_FALSE(making(ext));

    store->plan.clear();
    EXPECT_EQ(peer(ext).ensureFolder("o1", "g1:d2"), "made2");
    EXPECT_EQ(made(*store), (std::vector<Made>{{"Docs", "oroot"}, {"2024", "made1"}}));
}

TEST_F(ChangesTest, FoldersThatCannotBeFound) {
    twoAccounts();
    writeAccounts({account("g1", "google", 1, "groot"), account("o1", "onedrive", 2, std::nullopt)});
    peer(ext).loadRuntimes();
    EXPECT_EQ(codeOf([&] { peer(ext).ensureFolder("o1", ""); }), fp::notAuthenticated);
    EXPECT_EQ(codeOf([&] { peer(ext).ensureFolder("o1", "g1:d2"); }), fp::notAuthenticated);
    EXPECT_EQ(codeOf([&] { peer(ext).ensureFolder("x9", "g1:d1"); }), fp::notAuthenticated);
    EXPECT_EQ(codeOf([&] { peer(ext).ensureFolder("g1", "g1:gone"); }), fp::noSuchItem);
    EXPECT_FALSE(making(ext));
}

}  // namespace
}  // namespace tarrow::testing_ext
