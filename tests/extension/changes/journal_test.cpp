#include <filesystem>
#include <fstream>

#include "backends/cloudflare/cloudflare_store.hpp"
#include "backends/stores.hpp"
#include "support/extension/create_support.hpp"
#include "fakes/fake_cloudflare.hpp"
#include "platform/process.hpp"
#include "shared/upload_journal.hpp"

namespace tarrow::testing_ext {
namespace {


TEST(JournalKeys, NameTheIdentifierAndTheFileByParentNameSizeAndTime) {
    struct Case {
        std::string parent;
        std::string name;
        std::optional<Date> modified;
        std::string fileKey;
    };
    const Date noon = platform::dateFromUnix(1704067200.5);
    for (const auto& c : std::vector<Case>{
             // Decomposed é is composed; the time is in milliseconds since 1970.
             {"", "Re\xCC\x81sume\xCC\x81.pdf", noon, "file:/R\xC3\xA9sum\xC3\xA9.pdf|1024|1704067200500"},
             {"", "a.txt", std::nullopt, "file:/a.txt|1024|-"},
             {"g1:d1", "A.txt", platform::dateFromUnix(1.25), "file:g1:d1/A.txt|1024|1250"},
         }) {
        fp::ItemProperties p;
        p.itemIdentifier = "new-1";
        p.filename = c.name;
        p.contentModificationDate = c.modified;
        auto keys = ExtensionTestPeer::journalKeys(fp::ItemTemplate(p), c.parent, 1024);
        EXPECT_EQ(keys, (std::vector<std::string>{"id:new-1", c.fileKey}));
    }
}

class JournalTest : public CreateTest {
protected:
    Json journal() {
        Json out = Json::object();
        for (const auto& [key, entry] : UploadJournal::edit([](UploadJournal::Map& m) { return m; }))
            out[key] = Json(entry);
        return out;
    }
    // A finished upload of a.txt (4 bytes, no date) at the top, as `pid` left it.
    void sentBefore(const std::string& remoteId, int pid) {
        UploadJournal::edit([&](UploadJournal::Map& m) {
            m.set("file:/a.txt|4|-", UploadJournal::Entry{false, pid, clock->now(), "g1", remoteId, "groot"});
        });
    }
};

TEST_F(JournalTest, ASecondCreateOfAFileBeingSentWaitsThenIsAnsweredWithTheFirst) {
    store("g1")->plan.close("upload");
    auto first = std::async(std::launch::async, [&] { return system->create(fileTemplate(kRoot, "a.txt"), localFile(4, "one")); });
    ASSERT_TRUE(store("g1")->plan.waitEntered("upload", 1));
    auto second = std::async(std::launch::async, [&] { return system->create(fileTemplate(kRoot, "a.txt"), localFile(4, "two")); });
    clock->waitForSleepers(1);
    store("g1")->plan.open("upload");
    auto one = first.get();
    clock->advance(2);
    auto two = second.get();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(two->itemIdentifier, one->itemIdentifier);
    EXPECT_EQ(store("g1")->uploads().size(), 1u);
    EXPECT_TRUE(logged("a repeated create answered with the file already uploaded"));
}

TEST_F(JournalTest, AFinishedUploadAnswersARepeatUnlessItIsAtTheTopOfTheBin) {
    auto one = system->create(fileTemplate(kRoot, "a.txt"), localFile(4));
    ASSERT_TRUE(one);
    auto entry = journal()["file:/a.txt|4|-"];
    EXPECT_EQ(entry["sending"], false);
    EXPECT_EQ(entry["remote"], "up1");
    EXPECT_EQ(entry["into"], "groot");

    // A failure of a repeat listed meanwhile goes with the answer.
    Problems::edit(Problems::listFile(), [](std::vector<Problems::Entry>& list) {
        Problems::record(list, "new:/a.txt", "a.txt", "a.txt", 4, Problems::Why::unreachable, true, 0);
    });
    auto again = system->create(fileTemplate(kRoot, "a.txt"), localFile(4));
    EXPECT_EQ(again->itemIdentifier, one->itemIdentifier);
    EXPECT_EQ(store("g1")->uploads().size(), 1u);
    EXPECT_TRUE(problems().empty());

    peer(ext).index().turn([&](DriveIndex::State& s) { s.moveToBin(one->itemIdentifier, {one->itemIdentifier}); });
    auto anew = system->create(fileTemplate(kRoot, "a.txt"), localFile(4));
    ASSERT_TRUE(anew);
    EXPECT_NE(anew->itemIdentifier, one->itemIdentifier);
    EXPECT_EQ(store("g1")->uploads().size(), 2u);
    EXPECT_EQ(journal()["file:/a.txt|4|-"]["remote"], "up2");
}

TEST_F(JournalTest, AnUploadOfAnotherProcessIsFetchedFromItsAccountOrUploadedAgain) {
    // Another process sent it; the account still has it.
    store("g1")->put(remote("x9", "a.txt", "groot", false, 4));
    sentBefore("x9", 1);
    auto fetched = system->create(fileTemplate(kRoot, "a.txt"), localFile(4));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->itemIdentifier, "g1:x9");
    EXPECT_EQ(peer(ext).index().turn([](DriveIndex::State& s) { return std::string(s.items.at("g1:x9").remoteParent()); }), "groot");
    EXPECT_TRUE(store("g1")->uploads().empty());

    // The account no longer has it: the keys are dropped and it is sent again.
    sentBefore("gone", 1);
    auto anew = system->create(fileTemplate(kRoot, "a.txt"), localFile(4));
    ASSERT_TRUE(anew);
    EXPECT_EQ(store("g1")->uploads().size(), 1u);
    EXPECT_EQ(journal()["file:/a.txt|4|-"]["remote"], "up1");
}

// A sender died after the service had the whole file but before it filed the
// upload: the repeat finds the file in the account instead of sending a
// second copy, unless what the account holds is not that file.
TEST_F(JournalTest, ARepeatAfterADeadSenderTakesTheFileItLeft) {
    constexpr std::int32_t kDead = 0x7ffffff0;  // above any process id the kernel gives
    ASSERT_FALSE(UploadJournal::isAlive(kDead));
    auto diedSending = [&](const std::string& key) {
        UploadJournal::edit([&](UploadJournal::Map& m) {
            m.set(key, UploadJournal::Entry{true, kDead, clock->now(), {}, {}, {}});
        });
    };
    store("o1")->put(remote("left1", "a.txt", "e1", false, 4));
    store("g1")->put(remote("other", "b.txt", "d1", false, 3));  // same name, another size
    diedSending("file:g1:d1/a.txt|4|-");
    diedSending("file:g1:d1/b.txt|4|-");

    auto found = system->create(fileTemplate("g1:d1", "a.txt"), localFile(4));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->itemIdentifier, "o1:left1");
    EXPECT_EQ(found->parentItemIdentifier, "g1:d1");
    auto entry = journal()["file:g1:d1/a.txt|4|-"];
    EXPECT_EQ(entry["sending"], false);
    EXPECT_EQ(entry["account"], "o1");
    EXPECT_EQ(entry["remote"], "left1");
    EXPECT_EQ(entry["into"], "e1");

    auto sent = system->create(fileTemplate("g1:d1", "b.txt"), localFile(4));
    ASSERT_TRUE(sent);
    EXPECT_NE(sent->itemIdentifier, "g1:other");
    EXPECT_EQ(store("g1")->uploads().size() + store("o1")->uploads().size(), 1u);
}

// Processes were killed while sending: what they were sending leaves the
// journal at the next start, filed as sent when an account holds the file,
// else dropped. Live senders, finished uploads and open multipart uploads
// (ended on their endpoints) stay as they are.
TEST_F(JournalTest, WhatStoppedSendersLeftIsSettled) {
    constexpr std::int32_t kDead = 0x7ffffff0;  // above any process id the kernel gives
    ASSERT_FALSE(UploadJournal::isAlive(kDead));
    const auto alive = static_cast<std::int32_t>(::getppid());
    using Entry = UploadJournal::Entry;
    const Entry deadA{true, kDead, clock->now(), {}, {}, {}};
    const Entry deadB{true, kDead, clock->now() + 1, {}, {}, {}};
    const Entry live{true, alive, clock->now(), {}, {}, {}};
    const Entry done{false, kDead, clock->now(), "g1", "x1", "groot"};
    UploadJournal::edit([&](UploadJournal::Map& m) {
        m.set("id:new-a", deadA);
        m.set("file:g1:d1/a|b.txt|4|-", deadA);  // left in o1's Docs
        m.set("id:new-b", deadB);
        m.set("file:/b.txt|3|1250", deadB);  // never reached an account
        m.set("id:new-c", live);
        m.set("file:/c.txt|3|-", live);
        m.set("file:/d.txt|3|-", done);
        m.set("multipart:c1/u1/f1", deadA);
    });
    store("o1")->put(remote("left1", "a|b.txt", "e1", false, 4));

    peer(ext).settleStoppedSends();

    auto now = journal();
    for (const auto& key : {"id:new-a", "file:g1:d1/a|b.txt|4|-"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(now[key]["sending"], false);
        EXPECT_EQ(now[key]["account"], "o1");
        EXPECT_EQ(now[key]["remote"], "left1");
        EXPECT_EQ(now[key]["into"], "e1");
    }
    EXPECT_FALSE(now.contains("id:new-b"));
    EXPECT_FALSE(now.contains("file:/b.txt|3|1250"));
    EXPECT_EQ(now["id:new-c"], Json(live));
    EXPECT_EQ(now["file:/c.txt|3|-"], Json(live));
    EXPECT_EQ(now["file:/d.txt|3|-"], Json(done));
    EXPECT_EQ(now["multipart:c1/u1/f1"], Json(deadA));
    EXPECT_EQ(now.size(), 6u);

    // A repeat of the send is answered with the file it left.
    auto repeat = system->create(fileTemplate("g1:d1", "a|b.txt"), localFile(4));
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->itemIdentifier, "o1:left1");
    EXPECT_TRUE(store("o1")->uploads().empty());
}

TEST_F(JournalTest, AFailedCreateDropsItsKeysAndACancelledWaitLeavesTheOthers) {
    failNext("g1", "upload", {failure(StorageFailure::Kind::unreachable, 0)});
    EXPECT_EQ(createCode(fileTemplate(kRoot, "a.txt"), localFile(4)), fp::serverUnreachable);
    EXPECT_TRUE(journal().empty()) << journal().dump();
    EXPECT_TRUE(logged("create: not made in g1: unreachable (HTTP 0)"));

    // A folder creation never touches the journal.
    ASSERT_TRUE(system->create(folderTemplate(kRoot, "New"), std::nullopt));
    EXPECT_TRUE(journal().empty());

    // Busy under a live process that is not us: the wait is cancelled by the
    // task's end; the other process's entry stays.
    UploadJournal::edit([&](UploadJournal::Map& m) {
        m.set("file:/a.txt|4|-", UploadJournal::Entry{true, platform::process::ownPid(), clock->now(), {}, {}, {}});
    });
    auto tmpl = std::make_shared<fp::ItemTemplate>(fileTemplate(kRoot, "a.txt"));
    tmpl->props.itemIdentifier = "new-x";
    const auto file = localFile(4);
    std::promise<std::optional<fp::Error>> answered;
    auto task = platform::spawn([&] {
        peer(ext).createTask(
            tmpl, 0, [&](fp::ItemPtr, fp::ItemFields, bool, std::optional<fp::Error> e) { answered.set_value(e); },
            file);
    });
    clock->waitForSleepers(1);
    task.cancel();
    auto error = answered.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_EQ(journal()["file:/a.txt|4|-"]["sending"], true);
    EXPECT_FALSE(journal().contains("id:new-x"));
}

// A process stopped while its multipart upload was open on a Cloudflare
// endpoint. The next process ends it there; one of a live process stays.
class StoppedUploads : public ExtensionTest {
protected:
    fakes::FakeCloudflare fake{fakes::ServerOptions{.logBodies = false}};
};

TEST_F(StoppedUploads, AreEndedOnTheirEndpoint) {
    clock->setAutoAdvance(true);
    auto cloud = account("c1", "cloudflare", 1, "root");
    cloud.endpoint = fake.endpoint();
    writeAccounts({cloud});
    ext = std::make_shared<FileProviderExtension>(fp::Domain{"dom", "Tarrow"}, nullptr);
    // The services' own builder, which files the store's open uploads; the
    // fake's token stands in for the account's token file.
    peer(ext).setStoreBuilder([this](const SharedGroup::Account& a, FileProviderExtension::TokenFn,
                                     FileProviderExtension::RefusedFn) {
        return serviceStore(a, [this] { return fake.token(); }, [] {});
    });
    peer(ext).loadRuntimes();
    const std::string big = dir + "/big.bin";
    { std::ofstream create(big, std::ios::binary); }
    std::filesystem::resize_file(big, CloudflareStore::kSingleLimit + 1);
    fake.server().script("POST", R"(/v1/upload/.*/complete)", {fakes::Fault::status(400)});
    EXPECT_THROW(peer(ext).runtime("c1").store->upload(big, "f.bin", "root", std::nullopt, std::nullopt, {}),
                 StorageFailure);
    ASSERT_EQ(fake.openUploads(), 1u);

    peer(ext).abortStoppedUploads();
    EXPECT_EQ(fake.openUploads(), 1u);

    auto filed = [] {
        return UploadJournal::edit([](UploadJournal::Map& m) {
            std::vector<std::string> keys;
            for (const auto& [key, entry] : m)
                if (key.starts_with("multipart:")) keys.push_back(key);
            return keys;
        });
    };
    const auto keys = filed();
    ASSERT_EQ(keys.size(), 1u);
    // Its process is gone.
    UploadJournal::edit([&](UploadJournal::Map& m) {
        m.set(keys[0], UploadJournal::Entry{true, 0x7ffffff0, clock->now(), {}, {}, {}});
    });
    peer(ext).abortStoppedUploads();
    EXPECT_EQ(fake.openUploads(), 0u);
    EXPECT_TRUE(filed().empty());
    EXPECT_TRUE(logged("c1: ended an upload that a stopped process left open"));
}

}  // namespace
}  // namespace tarrow::testing_ext
