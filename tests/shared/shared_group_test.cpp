#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "support/shared/container_fixture.hpp"
#include "support/shared/helper_process.hpp"
#include "shared/records.hpp"
#include "shared/shared_group.hpp"

namespace tarrow {
namespace {

using platform::json::Json;
using testing_support::ContainerTest;
namespace SG = SharedGroup;

// ---- group id and container ----

class BundleInfoTest : public ::testing::Test {
protected:
    void TearDown() override { SG::setBundleInfo(Json::object()); }
};

TEST_F(BundleInfoTest, GroupIDComesFromTextValueOnly) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::object(), "K4RV8N2QXZ.com.quillfen.tarrow"},
        {Json{{"TarrowAppGroup", 42}}, "K4RV8N2QXZ.com.quillfen.tarrow"},
        {Json{{"TarrowAppGroup", nullptr}}, "K4RV8N2QXZ.com.quillfen.tarrow"},
        {Json{{"TarrowAppGroup", "group.test"}}, "group.test"},
        {Json::array(), "K4RV8N2QXZ.com.quillfen.tarrow"},
    };
    for (const auto& [info, expected] : cases) {
        SG::setBundleInfo(info);
        EXPECT_EQ(SG::groupID(), expected) << info.dump();
    }
}

// Changes the environment: only in single-threaded moments of this test.
class EnvScope {
public:
    EnvScope(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvScope() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(BundleInfoTest, ContainerIsMadeUnderDataHomeAndOverrideWins) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "shared-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::string home = tmpl;

    {
        EnvScope xdg("XDG_DATA_HOME", (home + "/data").c_str());
        SG::setBundleInfo(Json{{"TarrowAppGroup", "group.one"}});
        const auto c = SG::container();
        EXPECT_EQ(c, home + "/data/group-containers/group.one");
        struct stat st {};
        ASSERT_EQ(::stat(c.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(SG::tokensFolder(), c + "/tokens");
        EXPECT_TRUE(std::filesystem::is_directory(c + "/tokens"));
    }
    {
        EnvScope xdg("XDG_DATA_HOME", nullptr);
        EnvScope h("HOME", home.c_str());
        SG::setBundleInfo(Json::object());
        EXPECT_EQ(SG::container(), home + "/.local/share/group-containers/K4RV8N2QXZ.com.quillfen.tarrow");
        // A relative data home is not a base folder.
        EnvScope rel("XDG_DATA_HOME", "relative/data");
        EXPECT_EQ(SG::container(), home + "/.local/share/group-containers/K4RV8N2QXZ.com.quillfen.tarrow");
    }
    {
        EnvScope h("HOME", home.c_str());
        SG::setContainerOverride(home + "/explicit/place");
        EXPECT_EQ(SG::container(), home + "/explicit/place");
        EXPECT_TRUE(std::filesystem::is_directory(home + "/explicit/place"));
        SG::setContainerOverride(std::nullopt);
    }
    {
        // A file's path makes a container not seen before; one removed while
        // the process runs is made again by container() and tokensFolder().
        SG::setContainerOverride(home + "/by/file");
        EXPECT_EQ(SG::file("a.json"), home + "/by/file/a.json");
        EXPECT_TRUE(std::filesystem::is_directory(home + "/by/file"));
        std::filesystem::remove_all(home + "/by");
        EXPECT_EQ(SG::tokensFolder(), home + "/by/file/tokens");
        EXPECT_TRUE(std::filesystem::is_directory(home + "/by/file/tokens"));
        SG::setContainerOverride(std::nullopt);
    }
    std::filesystem::remove_all(home);
}

TEST_F(BundleInfoTest, GroupIdThatIsNoPlainNameFallsBackToPrivateTemporaryFolder) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "shared-tmp-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::string temp = tmpl;
    EnvScope t("TMPDIR", temp.c_str());
    EnvScope u("USER", "tester");
    EnvScope h("HOME", temp.c_str());
    for (const char* group : {"..", "a/../../x", ".", ""}) {
        SG::setBundleInfo(Json{{"TarrowAppGroup", group}});
        EXPECT_EQ(SG::container(), temp + "/tarrow-tester/tarrow-group") << group;
    }
    struct stat st {};
    ASSERT_EQ(::stat((temp + "/tarrow-tester").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(temp + "/x"));

    // No home at all: the temporary folder too.
    {
        EnvScope noHome("HOME", nullptr);
        EnvScope noXdg("XDG_DATA_HOME", nullptr);
        SG::setBundleInfo(Json::object());
        EXPECT_EQ(SG::container(), temp + "/tarrow-tester/tarrow-group");
    }
    // A per-user folder that is a link elsewhere is not trusted.
    {
        EnvScope u2("USER", "other");
        std::filesystem::create_directory(temp + "/elsewhere");
        std::filesystem::create_directory_symlink(temp + "/elsewhere", temp + "/tarrow-other");
        SG::setBundleInfo(Json{{"TarrowAppGroup", ".."}});
        const auto c = SG::container();
        EXPECT_EQ(c.rfind(temp, 0), std::string::npos) << c;
        EXPECT_FALSE(std::filesystem::exists(temp + "/elsewhere/tarrow-group"));
    }
    std::filesystem::remove_all(temp);
}

// ---- accounts and tokens ----

TEST(SharedRecords, AccountsDecodeAsAWholeList) {
    const auto good = R"([{"key":"g1","provider":"google","label":"Me","root":"r","order":2,"free":5,"extra":true},
                          {"key":"c1","provider":"cloudflare","label":"CF","order":1,"endpoint":"https://x"}])";
    auto list = SG::decodeAccounts(good);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].root, std::optional<std::string>("r"));
    EXPECT_EQ(list[0].free, std::optional<std::int64_t>(5));
    EXPECT_EQ(list[0].total, std::nullopt);
    EXPECT_EQ(list[1].endpoint, std::optional<std::string>("https://x"));

    const std::vector<std::string> bad = {
        R"([{"key":"g1","provider":"google","label":"Me","order":2},{"key":"g2","provider":"google","label":"x"}])",
        R"([{"key":"g1","provider":"google","label":"Me","order":2.5}])",
        R"([{"key":"g1","provider":"google","label":"Me","order":1,"free":"lots"}])",
        R"({"key":"g1"})",
        "not json",
        "",
    };
    for (const auto& text : bad) EXPECT_TRUE(SG::decodeAccounts(text).empty()) << text;

    // Round trip leaves absent optionals out.
    Json j = list[1];
    EXPECT_FALSE(j.contains("root"));
    EXPECT_FALSE(j.contains("free"));
    SG::Account back;
    ASSERT_TRUE(SG::decode(j, back));
    EXPECT_EQ(back, list[1]);
}

class TokenFileTest : public ContainerTest {};

TEST_F(TokenFileTest, KeysThatCannotNameAFileHaveNoToken) {
    // A token planted outside the tokens folder must not be reachable.
    write("evil.json", R"({"access":"stolen","expires":1e12})");
    for (const std::string& key : std::vector<std::string>{"", ".", "..", "../evil", "a/b", std::string("g\0x", 3)}) {
        EXPECT_EQ(SG::tokenFile(key), std::nullopt) << key;
        EXPECT_EQ(SG::readToken(key), std::nullopt) << key;
    }
    EXPECT_EQ(SG::tokenFile("g1"), std::optional<std::string>(dir + "/tokens/g1.json"));
    EXPECT_EQ(SG::tokenFile("..g"), std::optional<std::string>(dir + "/tokens/..g.json"));
}

TEST_F(TokenFileTest, ReadsTokenOrNothing) {
    const std::vector<std::pair<std::string, std::optional<SG::Token>>> cases = {
        {R"({"access":"t1","expires":1000.5,"scope":"x"})", SG::Token{"t1", 1000.5}},
        {R"({"access":"t1","expires":1000})", SG::Token{"t1", 1000}},
        {R"({"access":"t1"})", std::nullopt},
        {R"({"access":7,"expires":1000})", std::nullopt},
        {R"({"access":"t1","expires":"soon"})", std::nullopt},
        {"[]", std::nullopt},
        {"{", std::nullopt},
    };
    SG::tokensFolder();
    for (const auto& [text, expected] : cases) {
        write("tokens/g1.json", text);
        EXPECT_EQ(SG::readToken("g1"), expected) << text;
    }
    std::filesystem::remove(path("tokens/g1.json"));
    EXPECT_EQ(SG::readToken("g1"), std::nullopt);
}

// Tokens read for every request keep their decoding while the file is
// unchanged; a renewal often has the very same size, even the same mtime.
TEST_F(TokenFileTest, ARenewedTokenIsReadAfresh) {
    SG::tokensFolder();
    auto token = [](const std::string& access) { return R"({"access":")" + access + R"(","expires":1000})"; };
    for (const std::string access : {"t1", "t2", "t3"}) {
        write("tokens/g1.json", token(access));
        ASSERT_TRUE(SG::readToken("g1"));
        EXPECT_EQ(SG::readToken("g1")->access, access);
    }
    rewriteUnseen("tokens/g1.json", token("t4"));
    ASSERT_TRUE(SG::readToken("g1"));
    EXPECT_EQ(SG::readToken("g1")->access, "t4");
    write("tokens/g1.json", "{");
    EXPECT_EQ(SG::readToken("g1"), std::nullopt);
}

// ---- request files ----

class RequestFileTest : public ContainerTest {};

TEST_F(RequestFileTest, AppendMergesWithoutDuplicates) {
    write("keep-request.json", R"(["b","c"])");
    SG::appendRequest({"a", "b"}, path("keep-request.json"));
    auto doc = readJson("keep-request.json");
    ASSERT_TRUE(doc.is_array());
    std::vector<std::string> ids = doc.get<std::vector<std::string>>();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(exists("keep-request.json.lock"));
}

TEST_F(RequestFileTest, AppendKeepsEveryElementOfAFileWithBadElements) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(["x",7,null,"y",{"id":"z"}])", R"(["x","y","n",7,null,{"id":"z"}])"},
        {R"("x")", R"(["n"])"},
        {"garbage", R"(["n"])"},
    };
    for (const auto& [before, after] : cases) {
        write("return-request.json", before);
        SG::appendRequest({"n"}, path("return-request.json"));
        EXPECT_EQ(readJson("return-request.json"), Json::parse(after)) << before;
    }
}

TEST_F(RequestFileTest, DrainTakesTheFileAway) {
    struct Case {
        std::optional<std::string> content;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {R"(["a","b","a"])", {"a", "b", "a"}},
        {R"("x")", {}},
        {"not json at all", {}},
        {R"(["a",3,{"b":1},"c"])", {"a", "c"}},
        {"[]", {}},
        {std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.value_or("<missing>"));
        if (c.content) write("restore-request.json", *c.content);
        EXPECT_EQ(SG::drainRequest(path("restore-request.json")), c.expected);
        EXPECT_FALSE(exists("restore-request.json"));
        EXPECT_TRUE(exists("restore-request.json.lock"));
    }
}

// What the host cannot have written as a request is deleted unread: a FIFO
// would block the drain (and every change enumeration behind its lock), a
// link may lead to an endless or foreign file.
TEST_F(RequestFileTest, DrainDeletesWhatIsNoSmallRegularFileUnread) {
    const std::string request = path("keep-request.json");
    write("elsewhere.json", R"(["a"])");
    struct Case {
        std::string what;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(request.c_str(), 0644), 0); }},
        {"link to a request", [&] { ASSERT_EQ(::symlink(path("elsewhere.json").c_str(), request.c_str()), 0); }},
        {"link to an endless file", [&] { ASSERT_EQ(::symlink("/dev/zero", request.c_str()), 0); }},
        {"link to nothing", [&] { ASSERT_EQ(::symlink(path("nothing").c_str(), request.c_str()), 0); }},
        {"too big",
         [&] {
             std::string tooBig = R"(["a"])";
             tooBig.resize((16 << 20) + 1, ' ');
             write("keep-request.json", tooBig);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        EXPECT_EQ(SG::drainRequest(request), std::vector<std::string>{});
        struct stat st {};
        EXPECT_NE(::lstat(request.c_str(), &st), 0);
    }
    EXPECT_EQ(read("elsewhere.json"), R"(["a"])");
    // At the limit it is still read.
    std::string atLimit = R"(["a"])";
    atLimit.resize(16 << 20, ' ');
    write("keep-request.json", atLimit);
    EXPECT_EQ(SG::drainRequest(request), std::vector<std::string>{"a"});
    EXPECT_FALSE(exists("keep-request.json"));
}

TEST_F(RequestFileTest, AskReturnAndAskOpenTellTheHost) {
    SG::askReturn({"a"});
    SG::askReturn({"b", "a"});
    auto ids = readJson("return-request.json").get<std::vector<std::string>>();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(notifier->count("com.quillfen.tarrow.return-original"), 2u);

    EXPECT_TRUE(SG::askOpen("https://example.test/item?id=1&x=%20"));
    EXPECT_TRUE(SG::askOpen("HTTPS://example.test/other"));
    EXPECT_EQ(read("open-request.txt"), "HTTPS://example.test/other");
    EXPECT_EQ(notifier->count("com.quillfen.tarrow.open-web"), 2u);
    // The host opens what it finds: nothing but a web address gets there.
    for (const char* refused : {"file:///etc/passwd", "http://example.test/", "javascript:alert(1)", "https://",
                                "https:///path", "https://example.test/a b", "https://example.test/\nfile:///x",
                                "", "/Applications/Calculator.app", "mailto:someone@example.test"}) {
        EXPECT_FALSE(SG::askOpen(refused)) << refused;
        EXPECT_EQ(read("open-request.txt"), "HTTPS://example.test/other") << refused;
    }
    EXPECT_EQ(notifier->count("com.quillfen.tarrow.open-web"), 2u);
    EXPECT_FALSE(exists("open-request.txt.lock"));
}

TEST(SharedRecords, ProviderNameGoesByFirstLetter) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"o1", "onedrive"}, {"onething", "onedrive"}, {"c", "cloudflare"}, {"cf-2", "cloudflare"},
        {"g1", "google"},   {"", "google"},           {"O1", "google"},    {"x", "google"},
    };
    for (const auto& [key, name] : cases) EXPECT_EQ(SG::providerName(key), name) << key;
}

// ---- Recently Deleted ----

SG::Deleted record(std::string id, double at, std::string name = "n") {
    SG::Deleted d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.path = "Docs/" + d.name;
    d.isFolder = false;
    d.size = 10;
    d.at = at;
    d.parts = {{"g1", "r-" + d.id, "p", d.name}};
    return d;
}

std::vector<std::string> ids(const std::vector<SG::Deleted>& list) {
    std::vector<std::string> out;
    for (auto& d : list) out.push_back(d.id);
    return out;
}

class DeletedTest : public ContainerTest {
protected:
    void writeDeleted(const std::vector<SG::Deleted>& list) {
        Json j = Json::array();
        for (auto& d : list) j.push_back(d);
        write("deleted.json", j.dump());
    }
};

TEST_F(DeletedTest, LoadKeepsThirtyDaysNewestFirstInStableOrder) {
    const double now = 5'000'000;
    writeDeleted({
        record("old-exact", now - 2592000),
        record("tie-1", now - 100),
        record("just-young", now - 2591999),
        record("future", now + 50),
        record("tie-2", now - 100),
        record("newer", now - 10),
    });
    EXPECT_EQ(ids(SG::loadDeleted(now)),
              (std::vector<std::string>{"future", "newer", "tie-1", "tie-2", "just-young"}));
}

TEST_F(DeletedTest, RecordsThatDoNotDecodeAreSkippedButKept) {
    Json good = record("good", 100);
    good["unknownKey"] = "ignored";
    Json noParts = record("noParts", 100);
    noParts.erase("parts");
    Json badPart = record("badPart", 100);
    badPart["parts"][0].erase("parent");
    Json floatSize = record("floatSize", 100);
    floatSize["size"] = 1.5;
    Json stringAt = record("stringAt", 100);
    stringAt["at"] = "yesterday";
    write("deleted.json", Json::array({good, noParts, badPart, 17, floatSize, stringAt}).dump());
    auto list = SG::loadDeleted(200);
    ASSERT_EQ(ids(list), std::vector<std::string>{"good"});
    EXPECT_EQ(list[0], record("good", 100));

    // An edit hands them back as they were: a record of a newer shape survives.
    SG::removeDeleted("good");
    EXPECT_EQ(readJson("deleted.json"), Json::array({noParts, badPart, 17, floatSize, stringAt}));

    write("deleted.json", R"({"id":"not a list"})");
    EXPECT_TRUE(SG::loadDeleted(200).empty());
    std::filesystem::remove(path("deleted.json"));
    EXPECT_TRUE(SG::loadDeleted(200).empty());
}

TEST(SharedRecords, PutDeletedPutsTheRecordFirstOnce) {
    std::vector<SG::Deleted> list = {record("a", 3), record("b", 2), record("c", 1)};
    SG::putDeleted(list, record("b", 9, "renamed"));
    EXPECT_EQ(ids(list), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(list[0].name, "renamed");
    SG::putDeleted(list, record("d", 10));
    EXPECT_EQ(ids(list), (std::vector<std::string>{"d", "b", "a", "c"}));
}

TEST_F(DeletedTest, EditAndRemoveRewritePrunedSortedAndAlwaysPost) {
    platform::FakeClockScope clock(10'000'000);
    writeDeleted({record("b", 10'000'000 - 50), record("ancient", 10'000'000 - 3'000'000),
                  record("a", 10'000'000 - 10)});
    SG::editDeleted([](std::vector<SG::Deleted>& list) { SG::putDeleted(list, record("new", 10'000'000)); });
    EXPECT_EQ(ids(SG::loadDeleted(10'000'000)), (std::vector<std::string>{"new", "a", "b"}));
    EXPECT_EQ(notifier->count("com.quillfen.tarrow.deleted-changed"), 1u);

    // Unknown id: nothing removed, but still written (sorted) and announced.
    writeDeleted({record("b", 10'000'000 - 50), record("a", 10'000'000 - 10)});
    SG::removeDeleted("zzz");
    EXPECT_EQ(readJson("deleted.json").size(), 2u);
    EXPECT_EQ(readJson("deleted.json")[0]["id"], "a");
    EXPECT_EQ(notifier->count("com.quillfen.tarrow.deleted-changed"), 2u);

    SG::removeDeleted("a");
    EXPECT_EQ(ids(SG::loadDeleted(10'000'000)), std::vector<std::string>{"b"});
    EXPECT_EQ(notifier->count("com.quillfen.tarrow.deleted-changed"), 3u);
    EXPECT_TRUE(exists("deleted.json.lock"));

    // An undecodable file is replaced by the edit's result.
    write("deleted.json", "{{{");
    SG::editDeleted([](std::vector<SG::Deleted>& list) { SG::putDeleted(list, record("x", 10'000'000)); });
    EXPECT_EQ(ids(SG::loadDeleted(10'000'000)), std::vector<std::string>{"x"});
    EXPECT_EQ(notifier->count("com.quillfen.tarrow.deleted-changed"), 4u);
}

TEST_F(DeletedTest, WrittenRecordsFollowTheFileRules) {
    platform::FakeClockScope clock(1000);
    SG::editDeleted([](std::vector<SG::Deleted>& list) { SG::putDeleted(list, record("a", 999.25)); });
    const auto doc = readJson("deleted.json");
    ASSERT_TRUE(doc.is_array());
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc[0]["at"], 999.25);
    EXPECT_EQ(doc[0]["isFolder"], false);
    EXPECT_EQ(doc[0]["parts"][0], (Json{{"account", "g1"}, {"remote", "r-a"}, {"parent", "p"}, {"name", "n"}}));
    EXPECT_EQ(read("deleted.json").find('\n'), std::string::npos);
}

// Edits from several threads and a second process must all land.
constexpr int kEditsPerWriter = 30;

void editMany(const std::string& prefix) {
    for (int i = 0; i < kEditsPerWriter; ++i) {
        SG::editDeleted([&](std::vector<SG::Deleted>& list) {
            SG::putDeleted(list, record(prefix + std::to_string(i), platform::clock().now()));
        });
    }
}

// Runs only as the helper process of the test below.
TEST(DeletedEditsChild, Run) {
    const auto where = testing_support::helperReady("TARROW_DELETED_CHILD_DIR");
    if (!where) GTEST_SKIP() << "helper process only";
    SG::setContainerOverride(*where);
    platform::notify::setNotifier(std::make_shared<platform::notify::RecordingNotifier>());
    editMany("proc-");
    platform::notify::setNotifier(nullptr);
}

TEST_F(DeletedTest, ThreadsAndProcessesLoseNoEdit) {
    testing_support::HelperProcess child("DeletedEditsChild.Run", {"TARROW_DELETED_CHILD_DIR=" + dir});
    ASSERT_TRUE(child.start());
    std::thread t1([] { editMany("t1-"); });
    std::thread t2([] { editMany("t2-"); });
    t1.join();
    t2.join();
    ASSERT_EQ(child.wait(), 0);

    const auto all = ids(SG::loadDeleted(platform::clock().now()));
    EXPECT_EQ(all.size(), static_cast<std::size_t>(3 * kEditsPerWriter));
    std::set<std::string> unique(all.begin(), all.end());
    for (const char* prefix : {"t1-", "t2-", "proc-"})
        for (int i = 0; i < kEditsPerWriter; ++i) EXPECT_TRUE(unique.count(prefix + std::to_string(i))) << prefix << i;
}

// ---- record JSON ----

TEST(SharedRecords, RemoteItemJsonFollowsTheFileRules) {
    RemoteItem full{"id1", "p1", "a.txt", false, 12, "rev", 1234.5, 1000.0};
    RemoteItem bare{"id2", std::nullopt, "F", true, 0, "", std::nullopt, std::nullopt};
    for (const auto& item : {full, bare}) {
        Json j = item;
        RemoteItem back;
        ASSERT_TRUE(decode(platform::json::parse(j.dump()).value(), back));
        EXPECT_EQ(back, item);
    }
    Json j = bare;
    EXPECT_EQ(j, (Json{{"id", "id2"}, {"name", "F"}, {"isFolder", true}, {"size", 0}, {"revision", ""}}));
    Json jf = full;
    EXPECT_EQ(jf["modified"], 1234.5);

    struct Bad {
        const char* why;
        std::function<void(Json&)> spoil;
    };
    const std::vector<Bad> bad = {
        {"missing id", [](Json& x) { x.erase("id"); }},
        {"missing revision", [](Json& x) { x.erase("revision"); }},
        {"size as text", [](Json& x) { x["size"] = "12"; }},
        {"size fraction", [](Json& x) { x["size"] = 12.5; }},
        {"size too big", [](Json& x) { x["size"] = 18446744073709551615ull; }},
        {"folder flag as number", [](Json& x) { x["isFolder"] = 1; }},
        {"date as text", [](Json& x) { x["modified"] = "2024-01-01"; }},
        {"parent as number", [](Json& x) { x["parent"] = 5; }},
    };
    for (const auto& b : bad) {
        Json x = full;
        b.spoil(x);
        RemoteItem out;
        EXPECT_FALSE(decode(x, out)) << b.why;
    }
    Json extra = full;
    extra["somethingNew"] = {1, 2};
    extra["parent"] = nullptr;  // null reads as absent
    RemoteItem out;
    ASSERT_TRUE(decode(extra, out));
    EXPECT_EQ(out.parent, std::nullopt);
}

}  // namespace
}  // namespace tarrow
