#include "support/extension/changes_support.hpp"

namespace tarrow::testing_ext {
namespace {

constexpr std::int64_t GiB = 1'073'741'824;

std::string picked(const std::shared_ptr<FileProviderExtension>& ext, const std::string& parent,
                   std::set<std::string> tried = {}, std::int64_t size = 10) {
    return peer(ext).pickRuntime(size, "new.txt", parent, tried).account.key;
}

std::optional<Problems::Why> noRoom(const std::shared_ptr<FileProviderExtension>& ext, std::int64_t size,
                                    std::set<std::string> tried = {}) {
    try {
        peer(ext).pickRuntime(size, "new.txt", "", tried);
    } catch (const Placement::NoRoom& e) {
        return e.why;
    }
    return std::nullopt;
}

TEST_F(ChangesTest, AFullMarkLastsSixHundredSeconds) {
    twoAccounts(5 * GiB, 50 * GiB);
    ASSERT_EQ(picked(ext, ""), "g1");
    peer(ext).markFull("g1");
    clock->advance(599);
    EXPECT_EQ(picked(ext, ""), "o1");
    clock->advance(1);
    EXPECT_EQ(picked(ext, ""), "g1");

    peer(ext).markFull("g1");
    peer(ext).markFull("o1");
    EXPECT_EQ(noRoom(ext, 10), Problems::Why::full);
}

TEST_F(ChangesTest, PreferredAccountsThenMostFree) {
    twoAccounts(5 * GiB, 50 * GiB);
    // The top folder prefers every account with a root, in account order.
    EXPECT_EQ(picked(ext, ""), "g1");
    // Docs lies in g1 only; once g1 was tried the most free space decides.
    EXPECT_EQ(picked(ext, "g1:d1"), "g1");
    EXPECT_EQ(picked(ext, "g1:d1", {"g1"}), "o1");
    // An unknown parent prefers nobody.
    EXPECT_EQ(picked(ext, "g1:gone"), "o1");
    EXPECT_EQ(noRoom(ext, 10, {"g1", "o1"}), Problems::Why::full);
    EXPECT_EQ(noRoom(ext, 2 * GiB), Problems::Why::tooBig);
}

TEST_F(ChangesTest, ACloudflareAccountTakesWhatFitsNowhereElse) {
    auto g = account("g1", "google", 1, "groot");
    g.free = GiB;
    auto c = account("c1", "cloudflare", 2, "croot");
    c.free = 0;
    writeAccounts({g, c});
    EXPECT_EQ(picked(ext, "", {}, 100), "c1");
    EXPECT_EQ(noRoom(ext, 100, {"c1"}), Problems::Why::full);
}

}  // namespace
}  // namespace tarrow::testing_ext
