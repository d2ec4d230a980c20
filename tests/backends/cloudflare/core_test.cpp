// Request loop, failure mapping, addresses and reply records.
#include <gtest/gtest.h>

#include "support/backends/cloudflare/harness.hpp"
#include "platform/tasks.hpp"

namespace tarrow::testing {
namespace {

namespace http = platform::http;

// ---- the request loop --------------------------------------------------------

struct RetryCase {
    const char* name;
    std::vector<Fault> faults;  // answers to the cursor request, in order
    std::optional<StorageFailure> expected;
    std::vector<double> waits;
    int refusals;
};

std::vector<RetryCase> retryCases() {
    // A reply cut after its headers: unlike a connection dropped before any
    // answer, the client cannot quietly retry it on a fresh connection.
    auto lost = [] { return Fault::cut(1); };
    auto s = [](int status, std::string body = "") { return Fault::status(status, std::move(body)); };
    auto f = [](Kind k, int st, std::optional<std::string> r = std::nullopt) { return StorageFailure(k, st, r); };
    return {
        {"401 then 200: one renewal, no wait", {s(401)}, std::nullopt, {0}, 1},
        {"401 twice: unauthorized with the body's word",
         {s(401), s(401, R"({"error":"expired_token"})")}, f(Kind::unauthorized, 401, "expired_token"), {0}, 1},
        {"503 x4 then 200", {s(503), s(503), s(503), s(503)}, std::nullopt, {0.5, 1, 2, 4}, 0},
        {"503 x5: no wait after the fifth", {s(503), s(503), s(503), s(503), s(503)},
         f(Kind::unreachable, 503), {0.5, 1, 2, 4}, 0},
        {"429 x4 then 401 on the last attempt", {s(429), s(429), s(429), s(429), s(401)},
         f(Kind::unreachable, 0, "gaveUp"), {0.5, 1, 2, 4}, 1},
        {"409 retried like 429, then conflict", {s(409), s(409), s(409), s(409), s(409)},
         f(Kind::conflict, 409), {0.5, 1, 2, 4}, 0},
        {"dropped connection on attempts 0-2", {Fault::drop(), Fault::drop(), Fault::drop()},
         f(Kind::unreachable, 0, "URLError-1005"), {0.5, 1}, 0},
        {"503 then lost connections: the URL error ends attempt 2", {s(503), lost(), lost()},
         f(Kind::unreachable, 0, "URLError-1005"), {0.5, 1}, 0},
        {"dropped connections twice then 200", {Fault::drop(), Fault::drop()}, std::nullopt, {0.5, 1}, 0},
        {"401 keeps the delay for the next back-off", {s(401), s(503), s(503)}, std::nullopt, {0, 0.5, 1}, 1},
        {"a 401 after the renewal is final", {s(401), s(503), s(401)}, f(Kind::unauthorized, 401), {0, 0.5}, 1},
        {"lost, 401, lost: attempt 2 ends on the URL error", {lost(), s(401), lost()},
         f(Kind::unreachable, 0, "URLError-1005"), {0.5, 0}, 1},
        {"404 is not retried", {s(404, R"({"error":"notFound"})")}, f(Kind::notFound, 404, "notFound"), {}, 0},
        {"410 is notFound outside the change feed", {s(410)}, f(Kind::notFound, 410), {}, 0},
        {"500 then 507", {s(500), s(507)}, std::nullopt, {0.5, 1}, 0},
    };
}

TEST(CloudflareRequestLoop, RetryMatrix) {
    for (const auto& c : retryCases()) {
        SCOPED_TRACE(c.name);
        StoreHarness h;
        h.fake.server().script("GET", "/v1/cursor", c.faults);
        std::optional<StorageFailure> got;
        std::string cursor;
        try {
            cursor = h.store->latestCursor();
        } catch (const StorageFailure& f) {
            got = f;
        }
        EXPECT_EQ(describe(got), describe(c.expected));
        if (!c.expected) {
            EXPECT_FALSE(cursor.empty());
        }
        EXPECT_EQ(h.waits(), c.waits);
        EXPECT_EQ(h.attempts(), c.waits.size() + 1);
        EXPECT_EQ(h.refusals, c.refusals);
        EXPECT_EQ(h.fake.server().pendingFaults(), 0u);
    }
}

TEST(CloudflareRequestLoop, RenewedTokenIsFetchedForTheRepeat) {
    StoreHarness h;
    h.fake.setToken("fresh");
    h.token = "stale";
    h.renewedToken = "fresh";
    EXPECT_FALSE(h.store->latestCursor().empty());
    auto log = h.fake.server().requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].header("Authorization"), "Bearer stale");
    EXPECT_EQ(log[1].header("Authorization"), "Bearer fresh");
    EXPECT_EQ(h.refusals, 1);
    EXPECT_EQ(h.waits(), std::vector<double>{0});
}

TEST(CloudflareRequestLoop, RefusedPortIsCannotConnect) {
    StoreHarness h;
    std::string endpoint;
    {
        fakes::FakeServer closed;
        endpoint = closed.baseUrl();
    }
    auto store = h.makeStore(endpoint);
    EXPECT_EQ(failureOf([&] { store->latestCursor(); }), StorageFailure(Kind::unreachable, 0, "URLError-1004"));
    EXPECT_EQ(h.waits(), (std::vector<double>{0.5, 1}));
}

// A request the endpoint took and never answered has cost a whole idle
// time-out already: it fails then, without being sent again.
TEST(CloudflareRequestLoop, AnUnansweredRequestIsNotRepeated_Slow) {
    StoreHarness h;
    // 60 s of idle time-out becomes 0.3 s, for this test only.
    struct Scale {
        Scale() { http::setTimeoutScale(0.005); }
        ~Scale() { http::setTimeoutScale(1); }
    } scale;
    h.fake.server().script("GET", "/v1/cursor",
                           {Fault::pass().delayed(3), Fault::pass().delayed(3), Fault::pass().delayed(3)});
    EXPECT_EQ(failureOf([&] { h.store->latestCursor(); }), StorageFailure(Kind::unreachable, 0, "URLError-1001"));
    EXPECT_EQ(h.waits(), std::vector<double>{});
    EXPECT_EQ(h.fake.server().arrivedCount(), 1u);
}

TEST(CloudflareRequestLoop, TokenFailurePassesThroughBeforeAnyRequest) {
    StoreHarness h;
    h.tokenFailure = StorageFailure(Kind::unauthorized, 401, "noFreshToken");
    EXPECT_EQ(failureOf([&] { h.store->children("root"); }), *h.tokenFailure);
    EXPECT_EQ(h.fake.server().requestCount(), 0u);
}

TEST(CloudflareRequestLoop, CancellingTheTaskEndsTheBackOff) {
    StoreHarness h;
    h.clock->setAutoAdvance(false);
    h.fake.server().script("GET", "/v1/cursor", {Fault::status(503)});
    auto store = h.store;
    auto task = platform::spawn([store] { return store->latestCursor(); });
    h.clock->waitForSleepers(1);
    task.cancel();
    EXPECT_THROW(task.get(), platform::Cancelled);
    EXPECT_EQ(h.fake.server().requestCount(), 1u);
}

// ---- failure mapping ---------------------------------------------------------

TEST(CloudflareFailure, StatusToKind) {
    struct Case {
        int status;
        Kind kind;
    };
    const Case cases[] = {
        {401, Kind::unauthorized}, {403, Kind::unauthorized}, {404, Kind::notFound},   {410, Kind::notFound},
        {409, Kind::conflict},     {412, Kind::conflict},     {429, Kind::throttled},  {500, Kind::unreachable},
        {503, Kind::unreachable},  {507, Kind::unreachable},  {599, Kind::unreachable}, {400, Kind::other},
        {413, Kind::other},        {499, Kind::other},        {0, Kind::other},        {302, Kind::other},
    };
    for (const auto& c : cases) {
        auto f = CloudflareStore::failure(c.status, "");
        EXPECT_EQ(f, StorageFailure(c.kind, c.status)) << c.status;
    }
}

TEST(CloudflareFailure, ReasonWordFromTheBody) {
    struct Case {
        const char* body;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {R"({"error":"bad_name"})", "bad_name"},
        {R"({"error":"quotaExceeded","detail":"x"})", "quotaExceeded"},
        {R"({"error":"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"})", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"},
        {R"({"error":"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmno"})", std::nullopt},  // 41 characters
        {R"({"error":"bad name"})", std::nullopt},
        {R"({"error":"name2"})", std::nullopt},
        {R"({"error":"bad-name"})", std::nullopt},
        {R"({"error":"na\u00efve"})", std::nullopt},
        {R"({"error":""})", std::nullopt},
        {R"({"error":12})", std::nullopt},
        {R"({"message":"bad_name"})", std::nullopt},
        {R"(["bad_name"])", std::nullopt},
        {R"("bad_name")", std::nullopt},
        {"bad_name", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(CloudflareStore::failure(400, c.body).reason, c.reason) << c.body;
}

TEST(CloudflareFailure, ReasonReachesTheCallerThroughTheLoop) {
    StoreHarness h;
    h.fake.server().script("POST", "/v1/folder", {Fault::status(400, R"({"error":"bad_name"})")});
    EXPECT_EQ(failureOf([&] { h.store->makeFolder("x", "root"); }), StorageFailure(Kind::other, 400, "bad_name"));
}

// ---- addresses ---------------------------------------------------------------

TEST(CloudflareAddress, EndpointPathIsReplacedAndQuerySorted) {
    auto ep = CloudflareEndpoint::parse("https://user:pw@files.example.com:8443/base/path?q=1#frag");
    ASSERT_TRUE(ep);
    CloudflareStore store(*ep, [] { return std::string(); }, [] {}, http::sharedClient(),
                          CloudflareStore::defaultLimits());
    EXPECT_EQ(store.url("/cursor"), "https://user:pw@files.example.com:8443/v1/cursor");
    EXPECT_EQ(store.url("/blob", {{"parent", "root"}, {"name", "a b+c&d=e/f\xC3\xA9"}, {"modified", "12"}}),
              "https://user:pw@files.example.com:8443/v1/blob?modified=12&name=a%20b%2Bc%26d%3De%2Ff%C3%A9"
              "&parent=root");
}

TEST(CloudflareAddress, IdSegmentEncoding) {
    const std::pair<const char*, const char*> cases[] = {
        {"root", "root"},
        {"AZaz09", "AZaz09"},
        {"a/b", "a%2Fb"},
        {"a b", "a%20b"},
        {"a-b_c.d~e", "a%2Db%5Fc%2Ed%7Ee"},
        {"+&=?#%", "%2B%26%3D%3F%23%25"},
        {"\xC3\xA9", "%C3%A9"},
        {"", ""},
    };
    for (const auto& [id, encoded] : cases) EXPECT_EQ(CloudflareStore::encodeId(id), encoded) << id;
}

TEST(CloudflareAddress, EndpointParsing) {
    struct Case {
        const char* text;
        bool parses;
        const char* origin;
    };
    const Case cases[] = {
        {"https://files.example.com", true, "https://files.example.com"},
        {"HTTPS://Files.Example.com/", true, "https://Files.Example.com"},
        {"http://127.0.0.1:8080/base/", true, "http://127.0.0.1:8080"},
        {"https://[2001:db8::1]:443/x", true, "https://[2001:db8::1]:443"},
        {"https://u@host", true, "https://u@host"},
        {"https://host:", true, "https://host"},
        {"files.example.com", false, ""},
        {"https://", false, ""},
        {"https:///path", false, ""},
        {"https://host:99999", false, ""},
        {"https://host:8x", false, ""},
        {"https://ho st", false, ""},
        {"://host", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        auto ep = CloudflareEndpoint::parse(c.text);
        EXPECT_EQ(ep.has_value(), c.parses) << c.text;
        if (ep) {
            EXPECT_EQ(ep->origin(), c.origin) << c.text;
        }
    }
}

TEST(CloudflareAddress, PlainHttpOnlyToThisMachine) {
    const std::pair<const char*, bool> cases[] = {
        {"https://example.com", true},
        {"http://127.0.0.1:9", true},
        {"http://127.200.3.4", true},
        {"http://localhost:80/", true},
        {"http://LocalHost", true},
        {"http://[::1]:8080", true},
        {"http://example.com", false},
        {"http://128.0.0.1", false},
        {"http://127.0.0.1.example.com", false},
        {"http://127.0.0.1@example.com", false},
        {"http://localhost.example.com", false},
        {"http://[::2]", false},
        {"http://127.0.0.256", false},
    };
    for (const auto& [text, ok] : cases) {
        auto ep = CloudflareEndpoint::parse(text);
        ASSERT_TRUE(ep) << text;
        EXPECT_EQ(ep->keepsTokenPrivate(), ok) << text;
    }
}

TEST(CloudflareAddress, InsecureEndpointSendsNothing) {
    StoreHarness h;
    auto store = h.makeStore("http://files.example.com/");
    const StorageFailure insecure(Kind::other, 0, "insecureEndpoint");
    EXPECT_EQ(failureOf([&] { store->latestCursor(); }), insecure);
    EXPECT_EQ(failureOf([&] { store->children("root"); }), insecure);
    EXPECT_EQ(failureOf([&] { store->download("x", ::testing::TempDir() + "/never"); }), insecure);
    // The token is never even asked for.
    EXPECT_EQ(h.attempts(), 0u);
}

TEST(CloudflareAddress, EndpointPathNeverReachesTheRequest) {
    StoreHarness h;  // endpoint ends in "/base/"
    h.store->latestCursor();
    auto log = h.fake.server().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, "/v1/cursor");
}

// ---- reply records -----------------------------------------------------------

TEST(CloudflareRecords, EntryToRemoteItem) {
    using Json = platform::json::Json;
    struct Case {
        const char* json;
        std::optional<RemoteItem> item;  // nullopt: undecodable
    };
    auto item = [](bool folder, std::int64_t size, std::string rev, std::optional<Date> m = std::nullopt,
                   std::optional<Date> c = std::nullopt) {
        RemoteItem r;
        r.id = "i";
        r.parent = "p";
        r.name = "a";
        r.isFolder = folder;
        r.size = size;
        r.revision = std::move(rev);
        r.modified = m;
        r.created = c;
        return r;
    };
    const Case cases[] = {
        {R"({"n":"a"})", item(false, 0, "")},
        {R"({"n":"a","d":true,"s":500,"r":"x"})", item(true, 0, "")},
        {R"({"n":"a","d":false,"s":500,"r":"x"})", item(false, 500, "x")},
        {R"({"n":"a","m":500})", item(false, 0, "", platform::dateFromUnix(0.5))},
        {R"({"n":"a","m":1700000000123.5,"c":1000})",
         item(false, 0, "", platform::dateFromUnix(1700000000.1235), platform::dateFromUnix(1))},
        {R"({"n":"a","d":null,"s":null,"r":null,"m":null,"c":null,"id":null,"parent":null})", item(false, 0, "")},
        {R"({"n":"a","s":9223372036854775807,"zz":[1,2],"k":{}})", item(false, 9223372036854775807LL, "")},
        {R"({"d":true})", std::nullopt},
        {R"({"n":1})", std::nullopt},
        {R"({"n":"a","s":"5"})", std::nullopt},
        {R"({"n":"a","s":1.5})", std::nullopt},
        {R"({"n":"a","s":9223372036854775808})", std::nullopt},
        {R"({"n":"a","d":"true"})", std::nullopt},
        {R"({"n":"a","m":"500"})", std::nullopt},
        {R"({"n":"a","r":5})", std::nullopt},
        {R"({"n":"a","id":5})", std::nullopt},
        {R"(["n"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        CloudflareStore::Entry e;
        bool ok = CloudflareStore::decode(Json::parse(c.json), e);
        ASSERT_EQ(ok, c.item.has_value());
        if (!ok) continue;
        RemoteItem got = CloudflareStore::remoteItem(e, "i", "p");
        EXPECT_EQ(got.isFolder, c.item->isFolder);
        EXPECT_EQ(got.size, c.item->size);
        EXPECT_EQ(got.revision, c.item->revision);
        ASSERT_EQ(got.modified.has_value(), c.item->modified.has_value());
        if (got.modified) {
            EXPECT_DOUBLE_EQ(*got.modified, *c.item->modified);
        }
        ASSERT_EQ(got.created.has_value(), c.item->created.has_value());
        if (got.created) {
            EXPECT_DOUBLE_EQ(*got.created, *c.item->created);
        }
        EXPECT_EQ(got.name, "a");
        EXPECT_EQ(got.id, "i");
        EXPECT_EQ(got.parent, "p");
    }
}

TEST(CloudflareRecords, SingleItemReplies) {
    RemoteItem ok = CloudflareStore::decodeItem(R"({"n":"x","id":"a/b","parent":"root","s":3,"r":"r1"})");
    EXPECT_EQ(ok.id, "a/b");
    EXPECT_EQ(ok.parent, "root");
    EXPECT_EQ(ok.size, 3);
    RemoteItem top = CloudflareStore::decodeItem(R"({"n":"","d":true,"id":"root","parent":null})");
    EXPECT_EQ(top.parent, std::nullopt);

    const StorageFailure bad(Kind::other, 0, "badReply");
    for (const char* body : {R"({"n":"x","parent":"root"})", R"({"n":"x","id":"","parent":"root"})",
                             R"({"id":"a"})", "null", "{}", "[]", "not json", ""})
        EXPECT_EQ(failureOf([&] { CloudflareStore::decodeItem(body); }), bad) << body;
}

TEST(CloudflareRecords, SmallRecordsAreStrict) {
    using Json = platform::json::Json;
    CloudflareStore::C c;
    EXPECT_TRUE(CloudflareStore::decode(Json::parse(R"({"cursor":"x","more":1})"), c));
    EXPECT_FALSE(CloudflareStore::decode(Json::parse(R"({"cursor":5})"), c));
    CloudflareStore::Started s;
    EXPECT_TRUE(CloudflareStore::decode(Json::parse(R"({"uploadId":"u","id":"i"})"), s));
    EXPECT_FALSE(CloudflareStore::decode(Json::parse(R"({"uploadId":"u"})"), s));
    CloudflareStore::Part p;
    EXPECT_TRUE(CloudflareStore::decode(Json::parse(R"({"n":1,"etag":"e"})"), p));
    EXPECT_FALSE(CloudflareStore::decode(Json::parse(R"({"n":"1","etag":"e"})"), p));
    EXPECT_FALSE(CloudflareStore::decode(Json::parse(R"({"n":1,"etag":null})"), p));
    CloudflareStore::Listing l;
    EXPECT_TRUE(CloudflareStore::decode(Json::parse(R"({"items":{}})"), l));
    EXPECT_FALSE(CloudflareStore::decode(Json::parse(R"({"items":{"a":{"n":"x"},"b":{"s":1}}})"), l));
    EXPECT_FALSE(CloudflareStore::decode(Json::parse(R"({"items":[]})"), l));
}

}  // namespace
}  // namespace tarrow::testing
