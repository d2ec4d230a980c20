// The request loop, error words, addresses and records of the Drive client.
#include <gtest/gtest.h>

#include <thread>

#include "support/backends/google/google_fixture.hpp"
#include "platform/tasks.hpp"

namespace tarrow::testing {
namespace {

namespace http = platform::http;

// One row of the retry table: the answers the server gives in order, and the counts the request
// loop must show afterwards.
struct RetryCase {
    const char* name;
    std::vector<Fault> faults;  // a trailing pass() lets the real answer through
    int requests;
    // Total back-off on the test clock. The pauses double from 1, so the four pauses between five
    // attempts give 1 + 2 + 4 + 8 = 15.
    double waited;
    // How often the client reports a refused token. No row goes above 1, because a second 401 is
    // final.
    int refused;
    std::optional<int> status;  // nullopt: success
    // Checked when status is set. It stays empty when the error body holds no usable word, as with
    // an HTML page or an empty body.
    std::optional<std::string> reason;
};

std::string body(int code, const char* reason) { return FakeGoogle::errorBody(code, reason); }

// The rows pin how renewal and back-off share the five attempts. In UnauthorizedOnFifthGivesUp
// four 429 answers wait 15, and the 401 still renews the token but has no attempt left, so the
// call ends as 429 "gave up". In RenewalUsesAnAttempt the 401 costs an attempt but no pause, so
// the three server errors after it wait 1 + 2 + 4 = 7.
std::vector<RetryCase> retryCases() {
    // The reason may stay empty where the status alone decides, as for 429 and the 5xx codes. For
    // 403 the word matters: it separates a rate limit worth waiting for from a refusal that is
    // final.
    const auto s = [](int code, const char* reason = "") { return Fault::status(code, body(code, reason)); };
    return {
        {"RenewalThenSuccess", {s(401, "authError"), Fault::pass()}, 2, 0, 1, std::nullopt, std::nullopt},
        {"SecondUnauthorizedFails", {s(401, "authError"), s(401, "authError")}, 2, 0, 1, 401, "authError"},
        {"ServerErrorsGiveUpAfterFive", {s(503, "backendError"), s(503, "backendError"), s(503, "backendError"),
                                         s(503, "backendError"), s(503, "backendError")},
         5, 15, 0, 503, "backendError"},
        {"UnauthorizedOnFifthGivesUp", {s(429), s(429), s(429), s(429), s(401)}, 5, 15, 1, 429, "gave up"},
        {"UserRateLimitWaits", {s(403, "userRateLimitExceeded"), Fault::pass()}, 2, 1, 0, std::nullopt, std::nullopt},
        {"RateLimitWaitsTwice", {s(403, "rateLimitExceeded"), s(403, "rateLimitExceeded"), Fault::pass()}, 3, 3, 0,
         std::nullopt, std::nullopt},
        {"InsufficientPermissionsAtOnce", {s(403, "insufficientPermissions")}, 1, 0, 0, 403, "insufficientPermissions"},
        {"QuotaAtOnce", {s(403, "storageQuotaExceeded")}, 1, 0, 0, 403, "storageQuotaExceeded"},
        {"ForbiddenWithoutReasonAtOnce", {Fault::status(403, "")}, 1, 0, 0, 403, std::nullopt},
        {"NotFoundAtOnce", {s(404, "notFound")}, 1, 0, 0, 404, "notFound"},
        {"BadRequestAtOnce", {Fault::status(400, "<html>nope</html>")}, 1, 0, 0, 400, std::nullopt},
        {"RenewalUsesAnAttempt", {s(401, "authError"), s(503), s(502), s(500), Fault::pass()}, 5, 7, 1, std::nullopt,
         std::nullopt},
        {"RenewalOnceOnly", {s(401), s(500), s(401, "authError")}, 3, 1, 1, 401, "authError"},
        {"NonJsonServerError", {Fault::status(502, "Bad Gateway"), Fault::pass()}, 2, 1, 0, std::nullopt,
         std::nullopt},
    };
}

class RetryTable : public DriveTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTable, FollowsTheRetryRules) {
    const auto& c = GetParam();
    const auto id = drive.addFile("a.bin", "root", "abc");
    // Scripted answers are used up one per matching request, so the length of the list and the
    // number of requests have to agree row by row.
    drive.server().script("GET", kFilePath, c.faults);

    // Rows that fail compare the failure itself. The others compare the decoded id, which shows
    // that the real answer got through after the faults.
    if (c.status) {
        auto f = apiFailureOf([&] { api.file(id); });
        EXPECT_EQ(f.status, *c.status);
        EXPECT_EQ(f.reason, c.reason);
    } else {
        EXPECT_EQ(api.file(id).id, id);
    }
    auto sent = requests("GET", kFilePath);
    EXPECT_EQ(static_cast<int>(sent.size()), c.requests);
    EXPECT_DOUBLE_EQ(waited(), c.waited);
    EXPECT_EQ(refusedCalls.load(), c.refused);
    EXPECT_EQ(tokenCalls.load(), c.requests);  // asked anew for every attempt
    // After a first 401 the repeat carries the renewed token.
    if (c.faults[0].reply && c.faults[0].reply->status == 401 && sent.size() >= 2) {
        // The renewed token has to be on the very next request. A token cached across attempts
        // would send token-1 again and turn one expired token into a final failure.
        EXPECT_EQ(sent[0].header("Authorization"), "Bearer token-1");
        EXPECT_EQ(sent[1].header("Authorization"), "Bearer token-2");
    }
}

// The row names become part of the test names, so they must be unique and made of letters and
// digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Send, RetryTable, ::testing::ValuesIn(retryCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriveTest, TransportErrorsAreNotRepeated) {
    const auto id = drive.addFile("a.bin", "root", "abc");
    // The queued pass() would let a second attempt succeed, so the exception below proves that
    // none was made. Ranged reads and downloads differ: they go on after a lost connection.
    drive.server().script("GET", kFilePath, {Fault::drop(), Fault::pass()});
    EXPECT_THROW(api.file(id), http::TransportError);
    EXPECT_EQ(requests("GET", kFilePath).size(), 1u);
    EXPECT_EQ(waited(), 0);
}

TEST_F(DriveTest, TokenFailurePassesUnchangedAndSendsNothing) {
    // A type of its own, so that the check fails if the client wraps the token error in one of its
    // own failures.
    struct NoToken : std::runtime_error {
        NoToken() : std::runtime_error("no token") {}
    };
    // It points at the same server as the fixture's client, so a request sent in spite of the
    // missing token would be counted.
    GoogleDriveAPI broken([]() -> std::string { throw NoToken(); }, [] {}, drive.baseUrl());
    EXPECT_THROW(broken.file("x"), NoToken);
    EXPECT_EQ(drive.server().requestCount(), 0u);
}

// Statuses named in the second argument of send() come back as plain answers with the body
// untouched, where a 404 would otherwise be thrown as a failure.
TEST_F(DriveTest, AcceptedStatusIsReturnedAsSuccess) {
    drive.server().script("PATCH", kFilePath, {Fault::status(404, "gone")});
    auto answer = api.send([&] { return api.trashRequest("zzz", "{}"); }, {404});
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "gone");
}

TEST_F(DriveTest, CancelDuringBackOffStopsTheCall) {
    // With the clock standing still the back-off after the 503 cannot end by itself, so the
    // cancellation is sure to find the call asleep.
    clock->setAutoAdvance(false);
    const auto id = drive.addFile("a.bin", "root", "abc");
    drive.server().script("GET", kFilePath, {Fault::status(503), Fault::pass()});
    auto task = platform::spawn([&] { return api.file(id); });
    // Waiting for the sleeper fixes the order. Cancelling earlier could stop the call before its
    // first request and make the count below unreliable.
    clock->waitForSleepers(1);
    task.cancel();
    EXPECT_THROW(task.get(), platform::Cancelled);
    EXPECT_EQ(requests("GET", kFilePath).size(), 1u);
}

// The reason of the first error entry wins, and the status word is used when that entry gives
// none. A reason that is present but malformed yields nothing at all. The accepted words here are
// letters and underscores, up to 40 characters long.
TEST(GoogleFailure, ReasonWordsFromErrorBodies) {
    struct Case {
        std::string body;
        std::optional<std::string> reason;
    };
    // One character over the limit. The row with 40 letters shows that the limit itself is still
    // accepted.
    const std::string long41(41, 'a');
    const std::vector<Case> cases = {
        {R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}],"status":"X"}})", "userRateLimitExceeded"},
        {R"({"error":{"errors":[],"status":"RESOURCE_EXHAUSTED"}})", "RESOURCE_EXHAUSTED"},
        {R"({"error":{"code":404,"message":"File not found"}})", std::nullopt},
        {R"({"error":{"errors":[{"reason":"has space"}],"status":"OK_WORD"}})", std::nullopt},  // no fallback
        {R"({"error":{"errors":[{"reason":"digit1"}]}})", std::nullopt},
        {R"({"error":{"errors":[{"reason":")" + long41 + R"("}]}})", std::nullopt},
        {R"({"error":{"errors":[{"reason":")" + std::string(40, 'a') + R"("}]}})", std::string(40, 'a')},
        {R"({"error":{"errors":[{"nothing":1}],"status":"FALLBACK"}})", "FALLBACK"},
        {R"({"error":{"errors":["text"],"status":"FALLBACK"}})", "FALLBACK"},
        {R"({"error":"flat"})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {"<html>Bad Gateway</html>", std::nullopt},
        {"", std::nullopt},
    };
    // The body is printed on a mismatch because the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(GoogleDriveAPI::failureReason(c.body), c.reason) << c.body;
}

TEST(GoogleFailure, Description) {
    EXPECT_EQ(GoogleDriveAPI::Failure(429, "gave up").description(), "Google HTTP 429 gave up");
    // Status 0 marks failures that no HTTP error status describes, such as an upload that stalls.
    // Without a reason there is no trailing space.
    EXPECT_EQ(GoogleDriveAPI::Failure(0).description(), "Google HTTP 0");
    EXPECT_STREQ(GoogleDriveAPI::Failure(404, "notFound").what(), "Google HTTP 404 notFound");
}

// A 429 counts whatever its reason, a 403 only with one of the two rate words. A 503 is not
// throttling although the request loop repeats it, so the two rules must be kept apart.
TEST(GoogleFailure, Throttling) {
    EXPECT_TRUE(GoogleDriveAPI::isThrottled(429, std::nullopt));
    EXPECT_TRUE(GoogleDriveAPI::isThrottled(429, "anything"));
    EXPECT_TRUE(GoogleDriveAPI::isThrottled(403, "rateLimitExceeded"));
    EXPECT_TRUE(GoogleDriveAPI::isThrottled(403, "userRateLimitExceeded"));
    EXPECT_FALSE(GoogleDriveAPI::isThrottled(403, "insufficientPermissions"));
    EXPECT_FALSE(GoogleDriveAPI::isThrottled(403, std::nullopt));
    EXPECT_FALSE(GoogleDriveAPI::isThrottled(503, std::nullopt));
}

TEST(GoogleAddress, QueryItemsSortedAndEncoded) {
    // The base address ends in a slash on purpose: joining it with the path must not produce a
    // double one.
    GoogleDriveAPI api([] { return "t"; }, [] {}, "http://127.0.0.1:9/");
    // Items go in out of order and come out by name. Spaces become %20 and not a plus sign, and
    // quotes and parentheses are escaped too.
    EXPECT_EQ(api.url("drive/v3/files", {{"spaces", "drive"}, {"q", "'a b' in parents"}, {"fields", "files(id)"}}),
              "http://127.0.0.1:9/drive/v3/files?fields=files%28id%29&q=%27a%20b%27%20in%20parents&spaces=drive");
    EXPECT_EQ(api.url("drive/v3/changes/startPageToken"), "http://127.0.0.1:9/drive/v3/changes/startPageToken");
}

// This comparison decides whether an upload address gets the token, so it must look at scheme,
// host and port and not at a text prefix. Case does not matter, and port 443 equals no port for
// https. In the address with an @ sign the familiar name is just user information, and the host
// comes after it.
TEST(GoogleAddress, OwnOriginOnly) {
    GoogleDriveAPI api([] { return "t"; }, [] {}, "https://www.googleapis.com");
    EXPECT_TRUE(api.isOwnOrigin("https://www.googleapis.com/upload/x"));
    EXPECT_TRUE(api.isOwnOrigin("HTTPS://WWW.googleapis.com:443/x"));
    EXPECT_FALSE(api.isOwnOrigin("http://www.googleapis.com/x"));
    EXPECT_FALSE(api.isOwnOrigin("https://www.googleapis.com.evil.example/x"));
    EXPECT_FALSE(api.isOwnOrigin("https://www.googleapis.com@evil.example/x"));
    EXPECT_FALSE(api.isOwnOrigin("https://www.googleapis.com:8443/x"));
    EXPECT_FALSE(api.isOwnOrigin("/relative/x"));
    EXPECT_FALSE(api.isOwnOrigin("file:///etc/passwd"));
}

TEST(GoogleSessions, PoolOfEightSharedByEveryClient) {
    const auto& pool = sessionPool();
    // Fatal when it fails, because the rest relies on the size. Eight is also the number of parts
    // a 4 MiB read is split into.
    ASSERT_EQ(pool.size(), 8u);
    EXPECT_EQ(&pool, &sessionPool());
    for (std::size_t i = 0; i < pool.size(); ++i)
        for (std::size_t j = i + 1; j < pool.size(); ++j) EXPECT_NE(pool[i], pool[j]);

    // The lanes stand in for the shared session and follow its proxy settings.
    for (auto* lane : pool) EXPECT_EQ(lane->options().allowProxy, http::sharedClient().options().allowProxy);

    GoogleDriveAPI shared([] { return "t"; }, [] {}, "http://127.0.0.1:9");
    EXPECT_EQ(shared.lanes, pool);
    // Declared before the client that points to it, so it is destroyed after that client.
    http::Client own;
    GoogleDriveAPI single([] { return "t"; }, [] {}, "http://127.0.0.1:9", &own);
    // A client given its own session must not spread its requests over the shared ones.
    EXPECT_TRUE(single.lanes.empty());
}

// The whole text has to be a number that fits 64 bits, otherwise the count is 0. One above the
// maximum therefore gives 0 and is not clamped, and a leading space is refused while a leading
// plus sign is accepted.
TEST(GoogleRecords, ByteCount) {
    struct Case {
        std::optional<std::string> size;
        std::int64_t count;
    };
    const std::vector<Case> cases = {{std::nullopt, 0},
                                     {"", 0},
                                     {"12a", 0},
                                     {"+1024", 1024},
                                     {"-5", -5},
                                     {"9223372036854775807", INT64_MAX},
                                     {"9223372036854775808", 0},
                                     {"-9223372036854775808", INT64_MIN},
                                     {"+", 0},
                                     {" 1", 0}};
    for (const auto& c : cases) {
        GoogleDriveAPI::File f;
        f.size = c.size;
        EXPECT_EQ(f.byteCount(), c.count) << c.size.value_or("(absent)");
    }
}

TEST(GoogleRecords, RevisionAndDocumentKinds) {
    GoogleDriveAPI::File folder;
    folder.mimeType = GoogleDriveAPI::kFolderType;
    // The checksum is set so that the empty revision below comes from the folder rule and not from
    // missing fields.
    folder.md5Checksum = "abc";
    EXPECT_EQ(folder.revisionText(), "");
    EXPECT_FALSE(folder.isGoogleDocument());

    GoogleDriveAPI::File file;
    file.headRevisionId = "rev";
    file.modifiedTime = "2024-01-01T00:00:00Z";
    EXPECT_EQ(file.revisionText(), "rev");
    // The checksum takes precedence over the revision id, which takes precedence over the
    // modification time. The steps below remove them again to reach the later choices.
    file.md5Checksum = "md5";
    EXPECT_EQ(file.revisionText(), "md5");
    file.headRevisionId.reset();
    file.md5Checksum.reset();
    EXPECT_EQ(file.revisionText(), "2024-01-01T00:00:00Z");
    file.modifiedTime.reset();
    EXPECT_EQ(file.revisionText(), "");

    EXPECT_FALSE(file.isGoogleDocument());  // no type
    // Any type with this vendor prefix would do here, but the folder type above carries it as well
    // and is excluded.
    file.mimeType = "application/vnd.google-apps.shortcut";
    EXPECT_TRUE(file.isGoogleDocument());
    file.mimeType = "application/pdf";
    EXPECT_FALSE(file.isGoogleDocument());
}

TEST(GoogleRecords, StrictDecoding) {
    using File = GoogleDriveAPI::File;
    // Unknown keys are ignored and null reads as absent, so new or emptied fields in an answer do
    // not break decoding.
    auto ok = GoogleDriveAPI::decode<File>(
        R"({"id":"a","name":"n","size":"3","parents":["p","q"],"trashed":null,"mimeType":null,"extra":{"x":1}})");
    EXPECT_EQ(ok.id, "a");
    EXPECT_EQ(ok.parents, (std::vector<std::string>{"p", "q"}));
    EXPECT_FALSE(ok.trashed.has_value());
    EXPECT_FALSE(ok.mimeType.has_value());

    const std::vector<std::string> bad = {
        R"({"id":"a"})",                                 // no name
        R"({"id":"a","name":"n","size":3})",             // size must be text
        R"({"id":"a","name":"n","parents":["p",1]})",    // parents of text only
        R"({"id":"a","name":"n","trashed":"yes"})",      // boolean
        R"(["a"])",                                      // not an object
        "not json",
    };
    for (const auto& b : bad) EXPECT_THROW(GoogleDriveAPI::decode<File>(b), GoogleDriveAPI::DecodeError) << b;

    // A page with nothing but a token is refused. Reading it as an empty listing would make files
    // seem to be gone.
    EXPECT_THROW(GoogleDriveAPI::decode<GoogleDriveAPI::Page>(R"({"nextPageToken":"x"})"),
                 GoogleDriveAPI::DecodeError);
    // A change that does not say which file it concerns cannot be applied, so it fails the whole
    // page.
    EXPECT_THROW(GoogleDriveAPI::decode<GoogleDriveAPI::ChangePage>(R"({"changes":[{"removed":true}]})"),
                 GoogleDriveAPI::DecodeError);
    // For a removed file the record is null, and the id in the change is what identifies it.
    auto page = GoogleDriveAPI::decode<GoogleDriveAPI::ChangePage>(
        R"({"changes":[{"fileId":"a","removed":true,"file":null}],"newStartPageToken":"9"})");
    ASSERT_EQ(page.changes.size(), 1u);
    EXPECT_FALSE(page.changes[0].file.has_value());
    EXPECT_EQ(page.newStartPageToken, "9");
}

}  // namespace
}  // namespace tarrow::testing
