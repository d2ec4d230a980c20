// Addresses, the retrying send loop, token renewal and failure mapping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/backends/onedrive/onedrive_fixture.hpp"
#include "platform/http/http.hpp"
#include "platform/tasks.hpp"

namespace tarrow::testing {
namespace {

// The id part admits neither a slash nor a colon, so an escaped id such as F00D%2112 fits, while
// longer addresses such as /children or the id:/name: form are scripted with patterns of their
// own.
const char* kOneItem = R"(/v1\.0/me/drive/items/[^/:]+)";

// $top is handed over before $select and comes out after it, so one set of query items gives one
// address whatever order the caller wrote. The field list is compared unescaped, so its characters
// have to pass through as they are.
TEST_F(OneDriveTest, UrlSortsQueryItemsAndKeepsGraphPunctuation) {
    EXPECT_EQ(api.url("/me/drive/items/x/children", {{"$top", "200"}, {"$select", OneDriveAPI::itemFields}}),
              drive.base() + "/me/drive/items/x/children?$select=" + OneDriveAPI::itemFields + "&$top=200");
    EXPECT_EQ(api.url("/me/drive/special/approot"), drive.base() + "/me/drive/special/approot");
    // Characters that would change how the query reads are escaped.
    EXPECT_EQ(api.url("/p", {{"a", "x&y=z+w #"}}), drive.base() + "/p?a=x%26y%3Dz%2Bw%20%23");
    // An @ and the dots in a key stay literal, as does the $ of $select above; only the value's
    // risky characters are escaped.
    EXPECT_EQ(api.url("/p", {{"@microsoft.graph.conflictBehavior", "rename"}}),
              drive.base() + "/p?@microsoft.graph.conflictBehavior=rename");
}

// Escaping goes byte by byte with upper-case hex: the two UTF-8 bytes of é give %C3%A9. A percent
// sign is escaped as well, so text that already looks escaped is not taken for an escape. The
// empty string stays empty.
TEST_F(OneDriveTest, PathSegmentEncodesEverythingButUnreservedCharacters) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"F00D!12", "F00D%2112"},
        {"a/b", "a%2Fb"},
        {"a b", "a%20b"},
        {"a:b?c#d", "a%3Ab%3Fc%23d"},
        {"%", "%25"},
        {"\xC3\xA9", "%C3%A9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(OneDriveAPI::pathSegment(c.in), c.out) << c.in;
}

TEST_F(OneDriveTest, IdsWithSlashesAndColonsReachTheirItem) {
    // A raw slash would split the path and a raw colon would start Graph's path addressing, so
    // this id reaches its item only if it is sent as one escaped segment. The %zz is no valid
    // escape and must travel as %25zz.
    std::string id = "odd/id: !\xC3\xA9%zz";
    drive.addFile(app(), "n.txt", "abc", id);
    auto item = api.item(id);
    EXPECT_EQ(item.id, id);
    EXPECT_EQ(item.name, "n.txt");
    // The fake logs the path in its escaped form, which lets the exact bytes sent be compared and
    // not just the item found.
    auto sent = drive.server().requests().back();
    EXPECT_EQ(sent.path, "/v1.0/me/drive/items/odd%2Fid%3A%20%21%C3%A9%25zz");
}

// One row of the retry table: the faults are served in order, then the fake answers normally, so a
// row with one fault that ends well takes two requests.
struct RetryCase {
    const char* name;
    std::vector<Fault> faults;
    double wait;                  // seconds waited in all
    // Left empty for the rows with dropped connections, whose request count is not compared.
    std::optional<int> requests;  // requests sent in all
    // Empty means the call has to succeed in the end and return the item.
    std::optional<StorageFailure> failure;
};

// A call makes at most five attempts. The back-off before the next one doubles, 1, 2, 4 and 8 s,
// so four 503s cost 15 s, and a fifth ends the call with no further wait.
TEST_F(OneDriveTest, RetriesFollowRetryAfterAndBackOff) {
    // A usable Retry-After takes the place of the back-off for that one wait and is capped at 30
    // s. The attempt still counts: 3 s from the header, then the second back-off step of 2 s,
    // makes 5.
    auto ra = [](const char* value) { return Fault::status(429, "", {{"Retry-After", value}}); };
    auto s = [](int status) { return Fault::status(status); };
    // The two 20-digit rows sit on either side of the unsigned 64-bit limit: the largest value
    // still parses and is capped at 30, one more does not parse and falls back to the first step
    // of 1 s. A sign is accepted on +7 and -0, but -5 counts as unusable.
    std::vector<RetryCase> cases = {
        {"retry-after 0", {ra("0")}, 0, 2, {}},
        {"retry-after 3", {ra("3")}, 3, 2, {}},
        {"retry-after +7", {ra("+7")}, 7, 2, {}},
        {"retry-after -0", {ra("-0")}, 0, 2, {}},
        {"retry-after 120 is capped", {ra("120")}, 30, 2, {}},
        {"largest 64-bit value is capped", {ra("18446744073709551615")}, 30, 2, {}},
        {"overflow takes the back-off", {ra("18446744073709551616")}, 1, 2, {}},
        {"http date takes the back-off", {ra("Wed, 21 Oct 2015 07:28:00 GMT")}, 1, 2, {}},
        {"negative takes the back-off", {ra("-5")}, 1, 2, {}},
        {"garbage takes the back-off", {ra("soon")}, 1, 2, {}},
        {"blank inside takes the back-off", {ra("3 4")}, 1, 2, {}},
        {"back-off moves on after retry-after", {ra("3"), s(503)}, 5, 3, {}},
        {"four 503 then success", {s(503), s(503), s(503), s(503)}, 15, 5, {}},
        {"five 503", {s(503), s(503), s(503), s(503), s(503)}, 15, 5,
         StorageFailure(Kind::unreachable, 503)},
        {"five 429", {ra("1"), ra("1"), ra("1"), ra("1"), ra("1")}, 4, 5, StorageFailure(Kind::throttled, 429)},
        {"500 with a code", {s(500), s(500), s(500), s(500), Fault::status(500, R"({"error":{"code":"generalException"}})")},
         15, 5, StorageFailure(Kind::unreachable, 500, "generalException")},
        {"400 is not retried", {s(400)}, 0, 1, StorageFailure(Kind::other, 400)},
        {"non-JSON 403 body", {Fault::status(403, "<html>nope</html>")}, 0, 1, StorageFailure(Kind::unauthorized, 403)},
        {"two dropped connections", {Fault::drop(), Fault::drop()}, 3, {}, {}},
        {"503 then a drop", {s(503), Fault::drop()}, 3, {}, {}},
    };
    std::string id = drive.addFile(app(), "f", "x");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults that a failing row left unused would otherwise answer the next row's requests,
        // and the log has to start empty for the count below.
        drive.server().clearScripts();
        drive.server().clearLog();
        // waited() is a running total over the whole test, so each row is judged by the
        // difference.
        double before = waited();
        drive.server().script("GET", kOneItem, c.faults);
        if (c.failure) {
            EXPECT_EQ(failureOf([&] { api.item(id); }), *c.failure);
        } else {
            EXPECT_EQ(api.item(id).id, id);
        }
        // The waits are seconds on the test's clock, which lets 30 s rows be compared exactly.
        EXPECT_DOUBLE_EQ(waited() - before, c.wait);
        if (c.requests) {
            EXPECT_EQ(drive.server().requestCount(), static_cast<std::size_t>(*c.requests));
        }
    }
}

// Dropped connections and refused statuses share one attempt counter, but a drop is repeated only
// while that counter is at the first or second attempt, whereas a 503 may use all five.
TEST_F(OneDriveTest, TransportErrorsAreRepeatedOnlyOnTheFirstTwoAttempts) {
    std::string id = drive.addFile(app(), "f", "x");
    // Three failures in a row: waits of 1 and 2 s, then the error's code.
    drive.server().script("GET", kOneItem, {Fault::drop(), Fault::drop(), Fault::drop()});
    auto f = failureOf([&] { api.item(id); });
    EXPECT_EQ(f.kind, Kind::unreachable);
    // No HTTP reply arrived, so there is no status to report and 0 stands in its place.
    EXPECT_EQ(f.status, 0);
    ASSERT_TRUE(f.reason);
    // Only the shape is compared, since the number depends on how the transport reports the drop.
    EXPECT_THAT(*f.reason, ::testing::MatchesRegex("URLError-[0-9]+"));
    EXPECT_DOUBLE_EQ(waited(), 3);

    // After two status retries the attempt count is spent: a drop fails at once.
    drive.server().clearScripts();
    double before = waited();
    // The two 503s wait 1 and 2 s; the drop then falls on the third attempt and adds no wait,
    // which leaves the total at 3.
    drive.server().script("GET", kOneItem, {Fault::status(503), Fault::status(503), Fault::drop()});
    f = failureOf([&] { api.item(id); });
    EXPECT_EQ(f.kind, Kind::unreachable);
    EXPECT_DOUBLE_EQ(waited() - before, 3);
}

// A request Graph took and never answered has cost a whole idle time-out
// already: it fails then, without being sent again.
TEST_F(OneDriveTest, AnUnansweredRequestIsNotRepeated_Slow) {
    std::string id = drive.addFile(app(), "f", "x");
    // 60 s of idle time-out becomes 0.3 s, for this test only.
    struct Scale {
        // Tied to an object's lifetime so that the scale returns to 1 however the test is left;
        // otherwise the tests that follow would run with time-outs of a fraction of a second.
        Scale() { platform::http::setTimeoutScale(0.005); }
        ~Scale() { platform::http::setTimeoutScale(1); }
    } scale;
    drive.server().clearLog();
    // Each answer is held back 3 s, ten times the shortened time-out. Three are scripted so that a
    // wrongly repeated request would also go unanswered and show up in the counts below.
    drive.server().script("GET", kOneItem,
                          {Fault::pass().delayed(3), Fault::pass().delayed(3), Fault::pass().delayed(3)});
    EXPECT_EQ(failureOf([&] { api.item(id); }), StorageFailure(Kind::unreachable, 0, "URLError-1001"));
    // No back-off and a single arrival together show that a time-out, unlike a dropped connection,
    // ends the call on its first attempt.
    EXPECT_DOUBLE_EQ(waited(), 0);
    EXPECT_EQ(drive.server().arrivedCount(), 1u);
}

TEST_F(OneDriveTest, A401RenewsTheTokenOnceAndRepeatsAtOnce) {
    std::string id = drive.addFile(app(), "f", "x");
    // The server now accepts only t2 while the client still holds t1, so the first request is
    // refused.
    drive.setToken("t2");
    // The value the renewal will bring in; it is what the second request carries.
    renewed = "t2";
    EXPECT_EQ(api.item(id).id, id);
    EXPECT_EQ(refusals, 1);
    // A renewal is followed by the next attempt with no back-off, unlike a 503 or 429.
    EXPECT_EQ(waited(), 0);
    auto sent = drive.server().requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer t1");
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer t2");

    // A renewal that brings no better token: the second 401 is the failure.
    drive.server().clearLog();
    // renewed still holds t2, so the renewal hands back a token that is refused again. The call
    // then stops after two requests instead of renewing in a loop.
    drive.setToken("t3");
    auto f = failureOf([&] { api.item(id); });
    EXPECT_EQ(f, StorageFailure(Kind::unauthorized, 401, "InvalidAuthenticationToken"));
    // The count runs on from the first half: one renewal there and one here, so the second 401 of
    // this call asked for none.
    EXPECT_EQ(refusals, 2);
    EXPECT_EQ(drive.server().requestCount(), 2u);
}

TEST_F(OneDriveTest, A401OnTheLastAttemptGivesUp) {
    std::string id = drive.addFile(app(), "f", "x");
    drive.server().script("GET", kOneItem,
                          {Fault::status(503), Fault::status(503), Fault::status(503), Fault::status(503),
                           Fault::status(401)});
    // The fifth attempt's 401 still triggers a renewal, but no attempt is left to use the new
    // token. The loop runs out and reports its own throttled failure with the reason gaveUp, not
    // the 401.
    EXPECT_EQ(failureOf([&] { api.item(id); }), StorageFailure(Kind::throttled, 429, "gaveUp"));
    EXPECT_EQ(refusals, 1);
    EXPECT_EQ(drive.server().requestCount(), 5u);
}

TEST_F(OneDriveTest, ATokenFailureEndsTheCallBeforeAnythingIsSent) {
    // The token is fetched before the request goes out, so a provider that throws stops the call
    // with nothing sent, and its failure reaches the caller unchanged, without retry or renewal.
    OneDriveAPI failing([]() -> std::string { throw StorageFailure(Kind::unauthorized, 401, "noFreshToken"); },
                        [] {}, drive.base());
    EXPECT_EQ(failureOf([&] { failing.item("x"); }), StorageFailure(Kind::unauthorized, 401, "noFreshToken"));
    EXPECT_EQ(drive.server().requestCount(), 0u);
}

TEST_F(OneDriveTest, RedirectsComeBackOnlyWhenAccepted) {
    std::string target = drive.server().url("/elsewhere");
    // send takes a function that builds the request rather than a finished one, so the same
    // builder serves both calls below.
    auto build = [&] { return OneDriveAPI::pageRequest(api.url("/me/drive/items/x")); };
    drive.server().script("GET", kOneItem, {Fault::status(302, "", {{"Location", target}})});
    // With 302 among the accepted statuses the reply itself is returned, and the caller reads
    // Location from it.
    auto reply = api.send(build, {302}, false, true);
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.header("Location"), target);

    drive.server().script("GET", kOneItem, {Fault::status(302, "", {{"Location", target}})});
    // With an empty accepted list the same 302 becomes a failure. Its body is empty, so the
    // failure carries no reason.
    EXPECT_EQ(failureOf([&] { api.send(build, {}, false, true); }), StorageFailure(Kind::other, 302));
    // Neither attempt went to the redirect's target.
    for (const auto& r : drive.server().requests()) EXPECT_NE(r.path, "/elsewhere");
}

TEST_F(OneDriveTest, UnauthorisedRequestsCarryNoTokenAndDoNotRenew) {
    auto build = [&] { return OneDriveAPI::pageRequest(api.url("/me/drive/special/approot")); };
    // The 401 comes straight out: a request sent without a token has nothing to renew, so neither
    // the token provider nor the renewal is called.
    EXPECT_EQ(failureOf([&] { api.send(build, {}, true, false); }),
              StorageFailure(Kind::unauthorized, 401, "InvalidAuthenticationToken"));
    EXPECT_EQ(refusals, 0);
    EXPECT_EQ(tokenCalls, 0);
    EXPECT_EQ(drive.requestsWithoutBearer().size(), 1u);
}

TEST_F(OneDriveTest, CancellingDuringAWaitSendsNothingMore) {
    // With the clock standing still, the back-off after the 503 cannot end by itself, so the
    // cancel is certain to meet a sleeping call.
    clock->setAutoAdvance(false);
    std::string id = drive.addFile(app(), "f", "x");
    drive.server().script("GET", kOneItem, {Fault::status(503)});
    auto task = platform::spawn([&] { return api.item(id); });
    // Without this the cancel could come before the first request had gone out, and the count of
    // one below would depend on timing.
    clock->waitForSleepers(1);
    task.cancel();
    // The cancellation surfaces as Cancelled, not as a StorageFailure, so callers can tell it from
    // a refusal by the service.
    EXPECT_THROW(task.get(), platform::Cancelled);
    EXPECT_EQ(drive.server().requestCount(), 1u);
}

// A known error code outranks the status: quotaLimitReached gives quota under both 401 and 403.
// Codes match case-sensitively, so InvalidName is kept as the reason but leaves a 400 at kind
// other.
TEST_F(OneDriveTest, RefusedAnswersMapToKinds) {
    auto body = [](const std::string& code) { return R"({"error":{"code":")" + code + R"(","message":"m"}})"; };
    struct Case {
        int status;
        std::string body;
        StorageFailure expected;
    } cases[] = {
        {400, body("invalidName"), {Kind::nameNotAllowed, 400, "invalidName"}},
        {400, body("nameInvalid"), {Kind::nameNotAllowed, 400, "nameInvalid"}},
        {400, body("InvalidName"), {Kind::other, 400, "InvalidName"}},
        {400, "", {Kind::other, 400}},
        {401, body("quotaLimitReached"), {Kind::quota, 401, "quotaLimitReached"}},
        {403, body("quotaLimitReached"), {Kind::quota, 403, "quotaLimitReached"}},
        {403, body("accessDenied"), {Kind::unauthorized, 403, "accessDenied"}},
        {404, body("itemNotFound"), {Kind::notFound, 404, "itemNotFound"}},
        {410, "", {Kind::notFound, 410}},
        {409, body("nameAlreadyExists"), {Kind::conflict, 409, "nameAlreadyExists"}},
        {429, "", {Kind::throttled, 429}},
        {507, body("insufficientStorage"), {Kind::quota, 507, "insufficientStorage"}},
        {405, "", {Kind::other, 405}},
        {302, "", {Kind::other, 302}},
        {500, "", {Kind::unreachable, 500}},
        {503, "not json", {Kind::unreachable, 503}},
        // Codes outside 1-40 letters and underscores are dropped.
        {404, body("item-not-found"), {Kind::notFound, 404}},
        {404, body("item2"), {Kind::notFound, 404}},
        {404, body(std::string(41, 'a')), {Kind::notFound, 404}},
        {404, body(std::string(40, 'a')), {Kind::notFound, 404, std::string(40, 'a')}},
        {403, body("quota-LimitReached"), {Kind::unauthorized, 403}},
        {404, R"({"error":{"code":7}})", {Kind::notFound, 404}},
        {404, R"({"error":"itemNotFound"})", {Kind::notFound, 404}},
        {404, R"(["itemNotFound"])", {Kind::notFound, 404}},
    };
    // A dropped code also loses its say in the kind: quota-LimitReached under 403 ends as plain
    // unauthorized. Bodies that are empty, not JSON or of the wrong shape leave the status alone
    // to decide.
    for (const auto& c : cases) EXPECT_EQ(OneDriveAPI::failure(c.status, c.body), c.expected) << c.status << c.body;
}

TEST_F(OneDriveTest, AGoodStatusWithAnUndecodableBodyIsABadReplyWithoutRetry) {
    std::string id = drive.addFile(app(), "f", "x");
    drive.server().script("GET", kOneItem, {Fault::status(200, "<html/>")});
    // The HTTP exchange succeeded, so the failure carries status 0 and badReply instead of 200.
    // Asking again is not attempted, as the single request shows.
    EXPECT_EQ(failureOf([&] { api.item(id); }), StorageFailure(Kind::other, 0, "badReply"));
    EXPECT_EQ(drive.server().requestCount(), 1u);
}

}  // namespace
}  // namespace tarrow::testing
