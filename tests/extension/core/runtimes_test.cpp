/*
 * Checks how the account list on disk becomes runtimes, each joining an account record with its
 * store and reader, and how the drive index follows the same list. Most tests rewrite
 * accounts.json, load again and compare keys, store pointers and the number of stores built,
 * because a store has to outlive reloads for as long as its key stays listed. The remaining tests
 * cover what stores depend on: tokens renewed through the host, service addresses from the
 * environment, the network flag and the log hooks.
 */
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "backends/cloudflare/cloudflare_store.hpp"
#include "backends/google/google_store.hpp"
#include "backends/onedrive/onedrive_api.hpp"
#include "backends/stores.hpp"
#include "support/extension/extension_support.hpp"
#include "platform/files.hpp"

namespace tarrow::testing_ext {
namespace {

using Runtime = FileProviderExtension::Runtime;

// Keeps the order of the list, so comparisons check the sorting of runtimes as well as their
// presence.
std::vector<std::string> keysOf(const std::vector<Runtime>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.account.key);
    return out;
}

// Reads the keys inside one turn of the index and copies them out, so nothing refers to its state
// afterwards. Sorting makes the result independent of the order in which the index holds its
// accounts.
std::vector<std::string> indexAccounts(FileProviderExtension& e) {
    return peer(e).index().turn([](DriveIndex::State& s) {
        std::vector<std::string> out;
        for (const auto& [k, a] : s.accounts) out.push_back(k);
        std::sort(out.begin(), out.end());
        return out;
    });
}

class Runtimes : public ExtensionTest {};

TEST_F(Runtimes, StoresByProviderInStableOrder) {
    auto broken = account("c2", "cloudflare", 5);
    broken.endpoint = "not an address";
    auto cloud = account("c1", "cloudflare", 4);
    cloud.endpoint = "https://files.example.org/base";
    // Four of these get no runtime: x1 has a provider without a store, g3 has no root, c0 has no
    // endpoint and c2 has one that does not parse.
    writeAccounts({account("g1", "google", 2), account("o1", "onedrive", 1), account("g2", "google", 1),
                   account("x1", "dropbox", 0), account("g3", "google", 0, std::nullopt), account("c0", "cloudflare", 3),
                   broken, cloud});
    ext = std::make_shared<FileProviderExtension>(fp::Domain{"dom", "Tarrow"}, nullptr);
    // Without a builder the extension makes no store of its own.
    EXPECT_TRUE(peer(ext).loadRuntimes().empty());

    // A fresh extension is used, so the load with a builder starts from an empty table.
    ext = std::make_shared<FileProviderExtension>(fp::Domain{"dom", "Tarrow"}, nullptr);
    peer(ext).setStoreBuilder(&serviceStore);
    auto list = peer(ext).loadRuntimes();
    // Sorted by the order number: o1 and g2 both have 1, g1 has 2 and c1 has 4. The tie keeps the
    // order of the file, where o1 stands before g2.
    EXPECT_EQ(keysOf(list), (std::vector<std::string>{"o1", "g2", "g1", "c1"}));
    // No runtime, but the index still knows them; an account without root does not reach it.
    EXPECT_EQ(indexAccounts(*ext), (std::vector<std::string>{"c0", "c1", "c2", "g1", "g2", "o1", "x1"}));

    auto google = std::dynamic_pointer_cast<GoogleStore>(list[1].store);
    ASSERT_TRUE(google);
    EXPECT_EQ(google->api.base, GoogleDriveAPI::kDefaultBase);
    EXPECT_EQ(google->api.lanes.size(), 8u);
    EXPECT_EQ(google->limits().maxFileSize, 5497558138880);
    EXPECT_FALSE(google->limits().refuses("a:b"));

    auto onedrive = std::dynamic_pointer_cast<OneDriveAPI>(list[0].store);
    ASSERT_TRUE(onedrive);
    EXPECT_EQ(onedrive->base(), OneDriveAPI::kDefaultBase);
    EXPECT_EQ(onedrive->limits().maxFileSize, 268435456000);
    // The colon is refused in OneDrive names only; the Google and Cloudflare stores here accept
    // the same name.
    EXPECT_TRUE(onedrive->limits().refuses("a:b"));

    auto cloudflare = std::dynamic_pointer_cast<CloudflareStore>(list[3].store);
    ASSERT_TRUE(cloudflare);
    // The origin is the scheme and host alone, without the "/base" of the configured endpoint.
    EXPECT_EQ(cloudflare->endpoint().origin(), "https://files.example.org");
    EXPECT_EQ(cloudflare->limits().maxFileSize, 5497558138880);
    EXPECT_FALSE(cloudflare->limits().refuses("a:b"));

    // A reader must fetch through the very store of its runtime, not through a second one for the
    // same account.
    for (const auto& r : list) EXPECT_EQ(r.reader->store(), r.store) << r.account.key;
    EXPECT_EQ(list[0].reader->limit(), 402653184);
    // Two OneDrive accounts never share a link cache.
    writeAccounts({account("o1", "onedrive", 1), account("o2", "onedrive", 2)});
    list = peer(ext).loadRuntimes();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(std::dynamic_pointer_cast<OneDriveAPI>(list[0].store)->memo(),
              std::dynamic_pointer_cast<OneDriveAPI>(list[1].store)->memo());
}

TEST_F(Runtimes, AKeyKeepsItsStoreWhileItStays) {
    ext = makeWithFakes();
    writeAccounts({account("g1", "google", 1), account("o1", "onedrive", 2)});
    auto first = peer(ext).loadRuntimes();

    // The store belongs to the key alone. Even a changed provider does not replace it, while the
    // account record in the runtime is renewed on each load.
    auto changed = account("g1", "onedrive", 3);  // provider and order changed under the same key
    changed.label = "renamed";
    writeAccounts({account("o1", "onedrive", 2), changed});
    auto second = peer(ext).loadRuntimes();
    ASSERT_EQ(keysOf(second), (std::vector<std::string>{"o1", "g1"}));
    EXPECT_EQ(second[1].store, first[0].store);
    EXPECT_EQ(second[1].reader, first[0].reader);
    EXPECT_EQ(second[1].account.label, "renamed");
    EXPECT_EQ(second[1].account.provider, "onedrive");
    // Two builds for two keys: the second load called the builder for neither.
    EXPECT_EQ(built.load(), 2);

    // Gone for one load: a new store when it comes back.
    writeAccounts({account("o1", "onedrive", 2)});
    EXPECT_EQ(keysOf(peer(ext).loadRuntimes()), (std::vector<std::string>{"o1"}));
    writeAccounts({account("o1", "onedrive", 2), account("g1", "google", 1)});
    auto third = peer(ext).loadRuntimes();
    ASSERT_EQ(keysOf(third), (std::vector<std::string>{"g1", "o1"}));
    // The old list still holds the earlier store, so a new one cannot come to lie at the same
    // address and pass for it.
    EXPECT_NE(third[0].store, first[0].store);
    EXPECT_EQ(third[1].store, first[1].store);
}

// A lookup tries the table first, loads the list once if the key is not there, and then fails with
// notAuthenticated.
TEST_F(Runtimes, RuntimeOfAKeyLoadsOnceMoreThenFails) {
    ext = makeWithFakes();
    writeAccounts({account("g1", "google", 1)});
    // Nothing loaded yet: the lookup loads.
    EXPECT_EQ(peer(ext).runtime("g1").account.key, "g1");
    auto before = peer(ext).runtime("g1").store;

    // Emptying the file alone changes nothing for a key in the table, because a lookup that
    // succeeds does not read the list.
    writeAccounts({});
    // Still in the table until a load.
    EXPECT_EQ(peer(ext).runtime("g1").store, before);
    EXPECT_TRUE(peer(ext).loadRuntimes().empty());
    EXPECT_EQ(codeOf([&] { peer(ext).runtime("g1"); }), fp::notAuthenticated);
    EXPECT_EQ(codeOf([&] { peer(ext).runtime("nobody"); }), fp::notAuthenticated);

    // An account the lookup's own load finds is served.
    writeAccounts({account("g2", "google", 1)});
    EXPECT_EQ(peer(ext).runtime("g2").account.key, "g2");
}

TEST_F(Runtimes, ConcurrentLoadsKeepOneStorePerKey) {
    ext = makeWithFakes();
    writeAccounts({account("g1", "google", 1), account("o1", "onedrive", 2), account("c1", "google", 3)});
    std::vector<std::thread> threads;
    std::mutex seenMutex;
    std::map<std::string, std::set<StorageProvider*>> seen;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                // Lookups and loads alternate, beginning with a lookup, so the first build can be
                // set off by either path on several threads at once.
                auto list = i % 2 ? peer(ext).loadRuntimes() : std::vector<Runtime>{peer(ext).runtime("o1")};
                std::lock_guard g(seenMutex);
                for (const auto& r : list) seen[r.account.key].insert(r.store.get());
            }
        });
    for (auto& t : threads) t.join();
    // The pointers in the sets show only stores that were handed out. The build count also catches
    // one that was made and then thrown away.
    EXPECT_EQ(built.load(), 3);
    for (const auto& [key, set] : seen) EXPECT_EQ(set.size(), 1u) << key;
}

TEST_F(Runtimes, AKeyListedTwiceKeepsItsFirstRecordForTheTableAndTheIndex) {
    ext = makeWithFakes();
    // The two records differ in order, root and label, so taking either the table's or the index's
    // data from the second one would show.
    auto first = account("g1", "google", 1, "groot");
    auto second = account("g1", "google", 2, "elsewhere");
    second.label = "second";
    writeAccounts({first, account("o1", "onedrive", 3, "oroot"), second});
    auto list = peer(ext).loadRuntimes();
    ASSERT_EQ(keysOf(list), (std::vector<std::string>{"g1", "o1"}));
    EXPECT_EQ(list[0].account, first);
    // Gives the account an item and a cursor, the state that would be lost if a reload took its
    // root for a changed one.
    peer(ext).index().applyListing("g1", "groot", {remote("f", "f.txt", "groot")}, clock->now());
    peer(ext).index().turn([](DriveIndex::State& s) { s.accounts.at("g1").cursor = "7"; });

    // The host rewrites the list (free space, say): the account keeps its items and cursor.
    first.free = 1000;
    second.free = 1000;
    writeAccounts({first, account("o1", "onedrive", 3, "oroot"), second});
    list = peer(ext).loadRuntimes();
    EXPECT_EQ(list[0].account, first);
    auto [root, cursor, items] = peer(ext).index().turn([](DriveIndex::State& s) {
        const auto& a = s.accounts.at("g1");
        return std::tuple(a.root, a.cursor, s.items.count("g1:f"));
    });
    EXPECT_EQ(root, "groot");
    EXPECT_EQ(cursor, "7");
    EXPECT_EQ(items, 1u);
    EXPECT_EQ(peer(ext).index().children("").size(), 1u);
}

TEST_F(Runtimes, AnOlderListIsNeverAppliedAfterANewerOne) {
    // A writer adds one account at a time while loads run on four threads.
    // An older list applied after a newer one would drop the newer accounts,
    // and each would get a second store when it came back.
    ext = makeWithFakes();
    constexpr int kAccounts = 200;
    std::atomic<bool> writing{true};
    std::vector<std::thread> loaders;
    for (int t = 0; t < 4; ++t)
        loaders.emplace_back([&] {
            while (writing) peer(ext).loadRuntimes();
        });
    std::vector<SharedGroup::Account> list;
    for (int i = 0; i < kAccounts; ++i) {
        // Each round writes the whole list with one account more: after i = 2 it holds a0, a1 and
        // a2. A key once listed is therefore in all later lists, and no runtime has a reason to
        // go.
        list.push_back(account("a" + std::to_string(i), "google", i));
        Json doc = Json::array();
        for (const auto& a : list) doc.push_back(Json(a));
        platform::files::atomicWrite(path("accounts.json"), doc.dump());
    }
    writing = false;
    for (auto& t : loaders) t.join();
    // The loaders may have stopped before they saw the last list, so one more load brings the
    // table up to date before counting.
    EXPECT_EQ(peer(ext).loadRuntimes().size(), std::size_t(kAccounts));
    // An account dropped and taken up again would have been built twice and would push the count
    // above 200.
    EXPECT_EQ(built.load(), kAccounts);
}

TEST_F(Runtimes, AnAccountListThatCannotBeReadKeepsTheRuntimes) {
    ext = makeWithFakes();
    writeAccounts({account("g1", "google", 1), account("o1", "onedrive", 2)});
    auto good = peer(ext).loadRuntimes();
    const auto accountsBefore = indexAccounts(*ext);

    // The first record is good and the second lacks a key. One bad record makes the whole list
    // unreadable; taking just the good part would drop o1.
    auto badRecord = Json::array({Json(account("g1", "google", 1)), Json::object({{"provider", "google"}})});
    // In turn a document cut off in the middle, valid JSON that is not an array, and an array with
    // a bad record.
    for (std::string bytes : {std::string("{\"half\": "), std::string("{}"), badRecord.dump()}) {
        write("accounts.json", bytes);
        auto list = peer(ext).loadRuntimes();
        ASSERT_EQ(keysOf(list), keysOf(good)) << bytes;
        EXPECT_EQ(list[0].store, good[0].store) << bytes;
        EXPECT_EQ(indexAccounts(*ext), accountsBefore) << bytes;
    }
    // A folder where the file should be cannot be read either.
    std::filesystem::remove(path("accounts.json"));
    std::filesystem::create_directory(path("accounts.json"));
    EXPECT_EQ(keysOf(peer(ext).loadRuntimes()), keysOf(good));
    EXPECT_EQ(indexAccounts(*ext), accountsBefore);

    // A missing file means no accounts.
    std::filesystem::remove(path("accounts.json"));
    // Unlike an unreadable list, a missing one is an answer: it empties both the table and the
    // index.
    EXPECT_TRUE(peer(ext).loadRuntimes().empty());
    EXPECT_TRUE(indexAccounts(*ext).empty());
    EXPECT_EQ(codeOf([&] { peer(ext).runtime("g1"); }), fp::notAuthenticated);
}

TEST_F(Runtimes, KeysThatCannotNameFilesGetNoRuntime) {
    ext = makeWithFakes();
    // The last key needs its explicit length, since a plain literal would end at the zero byte and
    // become the harmless "a".
    const std::vector<std::string> bad = {"", ".", "..", "a/b", "a\\b", "a:b", std::string("a\0b", 3)};
    std::vector<SharedGroup::Account> list = {account("g1", "google", 0)};
    for (const auto& key : bad) list.push_back(account(key, "google", 1));
    writeAccounts(list);

    EXPECT_EQ(keysOf(peer(ext).loadRuntimes()), (std::vector<std::string>{"g1"}));
    // The second load repeats the refusal, which lets the count below tell one line per key from
    // one line per load.
    EXPECT_EQ(keysOf(peer(ext).loadRuntimes()), (std::vector<std::string>{"g1"}));
    EXPECT_EQ(indexAccounts(*ext), (std::vector<std::string>{"g1"}));
    EXPECT_EQ(built.load(), 1);
    int lines = 0;
    for (const auto& m : logs->messages())
        if (m.find("cannot name files") != std::string::npos) ++lines;
    EXPECT_EQ(lines, int(bad.size()));  // once per key, not once per load
    for (const auto& key : bad) EXPECT_FALSE(ExtensionTestPeer::usableAccountKey(key)) << key;
    EXPECT_TRUE(ExtensionTestPeer::usableAccountKey("g-1.x"));
}

TEST_F(Runtimes, TokenIsUsedOnlyWhenItLastsLongerThanAMinute) {
    clock->setAutoAdvance(true);
    auto source = TokenSource::forKey("g1");
    // The closure reads the token file at each call, so one closure serves all the cases below
    // while the file changes.
    auto token = ExtensionTestPeer::accountToken(source);
    const std::string renew = std::string(SharedGroup::kRenewTokenPrefix) + "g1";
    // The expiry is counted from the test clock, so the argument is the number of seconds the
    // token has left.
    auto writeToken = [&](double lasts) {
        Json t = Json(SharedGroup::Token{"tok", clock->now() + lasts});
        write("tokens/g1.json", t.dump());
    };
    std::filesystem::create_directories(path("tokens"));

    // One second above the border of 60: the token is returned as it is, and the host is not
    // asked.
    writeToken(61);
    EXPECT_EQ(token(), "tok");
    EXPECT_EQ(notifier->count(renew), 0u);

    writeToken(60);  // on the border: renewed; the host wrote nothing newer, so the unexpired one is taken at the end
    EXPECT_EQ(token(), "tok");
    EXPECT_EQ(notifier->count(renew), 1u);

    // With no file there is no unexpired token to fall back on, so the wait for the host ends in a
    // failure.
    std::filesystem::remove(path("tokens/g1.json"));
    try {
        token();
        ADD_FAILURE() << "no failure";
    } catch (const StorageFailure& f) {
        EXPECT_EQ(f, StorageFailure(StorageFailure::Kind::unauthorized, 401, "noFreshToken"));
    }

    // The refusal closure asks for a forced renewal and swallows its failure.
    notifier->clear();
    ExtensionTestPeer::refreshToken(source)();
    EXPECT_EQ(notifier->count(renew), 1u);
}

TEST_F(Runtimes, ServiceBaseAddressesFromTheEnvironment) {
    struct Case {
        const char* value;
        const char* google;
    };
    // An https address is taken for any host and loses its trailing slash. Plain http is taken
    // only for this machine, and the whole host has to match: 127.0.0.1.example.org merely begins
    // like the loopback address. Everything else falls back to the default.
    const Case cases[] = {
        {nullptr, GoogleDriveAPI::kDefaultBase},
        {"", GoogleDriveAPI::kDefaultBase},
        {"https://drive.example.org/", "https://drive.example.org"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://localhost:9/x", "http://localhost:9/x"},
        {"http://[::1]:9", "http://[::1]:9"},
        {"http://drive.example.org", GoogleDriveAPI::kDefaultBase},
        {"http://127.0.0.1.example.org", GoogleDriveAPI::kDefaultBase},
        {"ftp://127.0.0.1", GoogleDriveAPI::kDefaultBase},
        {"not an address", GoogleDriveAPI::kDefaultBase},
    };
    for (const auto& c : cases) {
        // The environment belongs to the whole process, so each case sets or removes the variable
        // itself, and it is removed again after the loop.
        if (c.value) ::setenv("TARROW_GOOGLE_API", c.value, 1);
        else ::unsetenv("TARROW_GOOGLE_API");
        EXPECT_EQ(googleBase(), c.google) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("TARROW_GOOGLE_API");

    ::setenv("TARROW_GRAPH_API", "http://127.0.0.1:7/v1.0", 1);
    auto store = serviceStore(account("o1", "onedrive", 0), {}, {});
    EXPECT_EQ(std::dynamic_pointer_cast<OneDriveAPI>(store)->base(), "http://127.0.0.1:7/v1.0");
    ::setenv("TARROW_GRAPH_API", "http://graph.example.org/v1.0", 1);
    EXPECT_EQ(graphBase(), OneDriveAPI::kDefaultBase);
    ::unsetenv("TARROW_GRAPH_API");
    EXPECT_EQ(graphBase(), OneDriveAPI::kDefaultBase);

    // Given addresses (the demo's) win over the environment.
    ::setenv("TARROW_GRAPH_API", "http://127.0.0.1:7/v1.0", 1);
    // The ports tell the sources apart: 7 is in the environment and 9 in the given addresses, and
    // the store must end up with 9.
    store = serviceStoreAt({"http://127.0.0.1:5", "http://127.0.0.1:9/v1.0"}, account("o1", "onedrive", 0), {}, {});
    EXPECT_EQ(std::dynamic_pointer_cast<OneDriveAPI>(store)->base(), "http://127.0.0.1:9/v1.0");
    ::unsetenv("TARROW_GRAPH_API");
}

TEST_F(Runtimes, NetworkFlagFollowsTheMonitor) {
    // The watch has to be running before the injections, as it is what carries the monitor's state
    // to online().
    startNetWatch();
    platform::netpath::PathMonitor::inject(false);
    EXPECT_FALSE(online());
    platform::netpath::PathMonitor::inject(true);
    EXPECT_TRUE(online());
}

TEST_F(Runtimes, LogHooksWriteToTheDriveLog) {
    // Each hook puts its service's name before the text, which tells the two apart in the log they
    // share.
    googleLogHook("data 3 ms for 10 bytes in 1 part");
    oneDriveLogHook("link 1 ms");
    auto lines = logs->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "google data 3 ms for 10 bytes in 1 part");
    EXPECT_EQ(lines[1].message, "onedrive link 1 ms");
    for (const auto& l : lines) {
        EXPECT_EQ(l.subsystem, "com.quillfen.tarrow");
        EXPECT_EQ(l.category, "drive");
        EXPECT_EQ(l.level, platform::LogLevel::notice);
    }
}

}  // namespace
}  // namespace tarrow::testing_ext
