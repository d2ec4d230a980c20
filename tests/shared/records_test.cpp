#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "shared/placement.hpp"
#include "shared/records.hpp"
#include "shared/storage_failure.hpp"
#include "shared/storage_provider.hpp"

namespace tarrow {
namespace {

std::vector<std::int64_t> lengths(const std::vector<ByteRange>& parts) {
    std::vector<std::int64_t> out;
    for (auto& p : parts) out.push_back(p.length());
    return out;
}

TEST(SplitRange, CutsIntoPartsThatCoverTheRangeInOrder) {
    struct Case {
        std::int64_t lower, upper;
        int maxParts;
        std::vector<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {0, 786432, 8, {786432}},
        {0, 786433, 8, {393217, 393216}},
        {0, 4194304, 8, std::vector<std::int64_t>(8, 524288)},
        {0, 4194304, 4, std::vector<std::int64_t>(4, 1048576)},
        {0, 1048577, 8, {349526, 349526, 349525}},
        {0, 10000000, 8, std::vector<std::int64_t>(8, 1250000)},
        {100, 100, 8, {0}},
        {0, 10000000, 1, {10000000}},
        {0, 10000000, 0, {10000000}},
        {0, 10000000, -3, {10000000}},
        {5000, 5000 + 4194304, 8, std::vector<std::int64_t>(8, 524288)},
        {200, 100, 8, {}},  // inverted: nothing to read
        {200, 100, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lower << "..<" << c.upper << " max " << c.maxParts);
        const auto parts = splitRange(c.lower, c.upper, c.maxParts);
        EXPECT_EQ(lengths(parts), c.expected);
        std::int64_t at = c.lower;
        for (auto& p : parts) {
            EXPECT_EQ(p.lower, at);
            at = p.upper;
        }
        if (!parts.empty()) {
            EXPECT_EQ(at, c.upper);
        }
    }
}

TEST(SplitRange, HugeOffsetsDoNotOverflow) {
    const std::int64_t top = INT64_MAX;
    const auto parts = splitRange(top - 10000000, top, 8);
    ASSERT_EQ(parts.size(), 8u);
    EXPECT_EQ(parts.back().upper, top);
}

TEST(ItemKey, AccountIsTheTextBeforeTheFirstColon) {
    using Pair = std::optional<std::pair<std::string, std::string>>;
    struct Case {
        std::string key, account, remote;
        Pair pair;
    };
    const std::vector<Case> cases = {
        {"g1:abc", "g1", "abc", Pair({"g1", "abc"})},
        {"g1:a:b:c", "g1", "a:b:c", Pair({"g1", "a:b:c"})},
        {"g1::x", "g1", ":x", Pair({"g1", ":x"})},
        // A leading colon is an empty account, never skipped to find one.
        {":x:y", "", "x:y", std::nullopt},
        {":::x:y", "", "::x:y", std::nullopt},
        {":x", "", "x", std::nullopt},
        {":::", "", "::", std::nullopt},
        {"g1:", "g1", "", std::nullopt},
        {"nocolon", "nocolon", "", std::nullopt},
        {"", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto parts = splitItemKey(c.key);
        EXPECT_EQ(parts.account, c.account);
        EXPECT_EQ(parts.remote, c.remote);
        EXPECT_EQ(splitPair(c.key), c.pair);
    }
}

TEST(StorageFailure, DescriptionAndKindNames) {
    using K = StorageFailure::Kind;
    const std::vector<std::pair<StorageFailure, std::string>> cases = {
        {{K::unauthorized, 401, "noFreshToken"}, "unauthorized (HTTP 401 noFreshToken)"},
        {{K::unreachable, 0}, "unreachable (HTTP 0)"},
        {{K::notFound, 404}, "notFound (HTTP 404)"},
        {{K::quota, 507}, "quota (HTTP 507)"},
        {{K::other, 0, "badReply"}, "other (HTTP 0 badReply)"},
        {{K::throttled, 429, ""}, "throttled (HTTP 429 )"},
        {{K::nameNotAllowed, 400}, "nameNotAllowed (HTTP 400)"},
        {{K::conflict, 412}, "conflict (HTTP 412)"},
    };
    for (const auto& [failure, text] : cases) {
        EXPECT_EQ(failure.description(), text);
        EXPECT_STREQ(failure.what(), text.c_str());
        EXPECT_EQ(kindFromName(kindName(failure.kind)), failure.kind);
    }
    EXPECT_EQ(kindFromName("NotFound"), std::nullopt);
    EXPECT_EQ(StorageFailure(K::quota, 507), StorageFailure(K::quota, 507));
    EXPECT_FALSE(StorageFailure(K::quota, 507) == StorageFailure(K::quota, 507, "x"));
}

// A store that only records uploads, to see what the default bodies do.
class UploadOnlyStore : public StorageProvider {
public:
    struct Call {
        std::string file, name;
        std::optional<std::string> parent, replacing;
        std::optional<Date> modified;
        bool hadProgress = false;
    };
    std::vector<Call> calls;

    StorageLimits limits() const override { return {}; }
    std::string ensureRoot(const std::optional<std::string>&) override { throw std::logic_error("unused"); }
    std::vector<RemoteItem> children(const std::string&) override { throw std::logic_error("unused"); }
    RemoteItem item(const std::string&) override { throw std::logic_error("unused"); }
    std::string read(const std::string&, ByteRange) override { throw std::logic_error("unused"); }
    void download(const std::string&, const std::string&) override { throw std::logic_error("unused"); }
    RemoteItem makeFolder(const std::string&, const std::string&) override { throw std::logic_error("unused"); }
    RemoteItem upload(const std::string& file, const std::string& name, const std::optional<std::string>& parent,
                      const std::optional<std::string>& replacing, std::optional<Date> modified,
                      const UploadProgress& progress) override {
        calls.push_back({file, name, parent, replacing, modified, static_cast<bool>(progress)});
        if (progress) progress(3, 3);
        RemoteItem r;
        r.id = replacing.value_or("new");
        r.name = name;
        r.revision = "r2";
        return r;
    }
    RemoteItem update(const std::string&, const std::optional<std::string>&, const std::optional<std::string>&,
                      const std::optional<std::string>&) override {
        throw std::logic_error("unused");
    }
    void bin(const std::string&) override { throw std::logic_error("unused"); }
    void unbin(const std::string&, const std::string&, const std::string&) override {
        throw std::logic_error("unused");
    }
    std::optional<std::string> thumbnail(const std::string&, int) override { throw std::logic_error("unused"); }
    std::string latestCursor() override { throw std::logic_error("unused"); }
    FeedPage changes(const std::string&) override { throw std::logic_error("unused"); }
};

TEST(StorageProvider, DefaultReplaceUploadsOverTheIdWithNoParent) {
    UploadOnlyStore store;
    std::int64_t seen = 0;
    const auto result =
        store.replace("/tmp/f", "a.txt", "id7", "base-rev", Date(1234.5), [&](std::int64_t s, std::int64_t) { seen = s; });
    ASSERT_EQ(store.calls.size(), 1u);
    const auto& c = store.calls[0];
    EXPECT_EQ(c.file, "/tmp/f");
    EXPECT_EQ(c.name, "a.txt");
    EXPECT_EQ(c.parent, std::nullopt);
    EXPECT_EQ(c.replacing, std::optional<std::string>("id7"));
    EXPECT_EQ(c.modified, std::optional<Date>(1234.5));
    EXPECT_TRUE(c.hadProgress);
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(result.id, "id7");

    store.replace("/tmp/g", "b", "id8", "", std::nullopt, {});
    EXPECT_FALSE(store.calls[1].hadProgress);
    EXPECT_EQ(store.calls[1].modified, std::nullopt);
}

TEST(StorageProvider, OtherDefaultsDoNothing) {
    UploadOnlyStore store;
    EXPECT_EQ(store.emptyBin(1000), 0);
    EXPECT_EQ(store.webLink("x", true), std::nullopt);
    store.warmLinks("folder");
    EXPECT_TRUE(store.calls.empty());
    EXPECT_FALSE(store.limits().refuses("anything"));
}

TEST(Placement, NoRoomCarriesItsReason) {
    try {
        throw Placement::NoRoom(Problems::Why::tooBig);
    } catch (const Placement::NoRoom& e) {
        EXPECT_EQ(e.why, Problems::Why::tooBig);
    }
    EXPECT_EQ(Problems::whyName(Problems::Why::nameRefused), "nameRefused");
    EXPECT_EQ(Problems::whyFromName("signIn"), Problems::Why::signIn);
    EXPECT_EQ(Problems::whyFromName("bogus"), std::nullopt);
}

}  // namespace
}  // namespace tarrow
