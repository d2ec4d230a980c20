#pragma once
// Kit for fake HTTP services in tests: a real HTTP server on 127.0.0.1 (port
// chosen by the system) that many clients can use at once.
//
//   tarrow::fakes::FakeServer server;                // listening on return
//   server.route("GET", R"(/v1/items/([^/]+))", [](const Call& call) {
//       // call.captures[0] is still percent-encoded: "a%2Fb" stays one segment
//       return Reply::json(200, {{"id", percentDecode(call.captures[0])}});
//   });
//   server.script("GET", R"(/v1/items/.*)", {Fault::status(503), Fault::drop()});
//   auto blob = std::make_shared<Blob>(std::string(1 << 20, 'x'));
//   server.serveBlob("/blob", blob);                 // 206, Content-Range, 416
//   http::Request r; r.url = server.url("/v1/items/a%2Fb");
//   ... server.requests() holds every request as it arrived (raw target).
//
// Patterns are ECMAScript regexes matched against the whole raw path (the
// target before '?', percent-encoding intact), or against the whole raw target
// when the pattern holds a literal "\?". Method "*" matches any method. The
// first route registered that matches wins; unmatched requests get 404.
//
// Scripts: each (method, pattern) key holds a queue of faults; a request that
// matches a key with faults left takes the next one (keys tried in the order
// they were first scripted). A fault either answers by itself (status/headers/
// body), or shapes how the route's own answer goes out (delay, stall, pacing,
// cut), or drops the connection with no answer at all.
//
// Handlers run on the server's threads, many at once: a fake's own state needs
// its own mutex. Delays and stalls are real time and end early when the server
// stops, so a destructor never waits for them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarrow::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string target;  // raw request target: path and query, encoding intact
    std::string path;    // raw path (target before '?')
    std::string query;   // raw query (after '?', without it); empty if none
    // As received (names as sent by the client). The server library drops
    // headers with an empty value, so those never show up here.
    HeaderList headers;
    std::string body;
    int remotePort = 0;  // same value on two requests = same connection
    bool freshConnection = false;  // the first request on its connection
    std::uint64_t sequence = 0;  // order of arrival, from 0

    // Case-insensitive; repeated headers are joined with ", ".
    std::optional<std::string> header(std::string_view name) const;
    bool hasHeader(std::string_view name) const { return header(name).has_value(); }
    // Query parameter, percent-decoded ('+' read as space); first occurrence.
    std::optional<std::string> queryParam(std::string_view name) const;
    // Body parsed as JSON (discarded value on a parse error).
    nlohmann::json jsonBody() const;
};

// What a route answers.
struct Reply {
    int status = 200;
    HeaderList headers;
    std::string body;
    // Instead of `body`: a slice of a shared buffer, sent without copying.
    std::shared_ptr<const std::string> shared;
    std::uint64_t sharedOffset = 0;
    std::uint64_t sharedLength = 0;
    // Instead of a sized body: a chunked body. `write` returns false once the
    // client is gone; the producer returns false to cut the connection.
    std::function<bool(const std::function<bool(std::string_view)>& write)> stream;

    static Reply json(int status, const nlohmann::json& body);
    static Reply text(int status, std::string body, std::string contentType = "text/plain");
    static Reply empty(int status);
    Reply& withHeader(std::string name, std::string value) &;
    Reply&& withHeader(std::string name, std::string value) &&;
    std::uint64_t bodySize() const;
};

// One scripted fault. Build with the factories and combine with the `&&`
// modifiers, e.g. Fault::pass().delayed(0.2), Fault::status(500).delayed(1).
struct Fault {
    // When set, this answer replaces the route's own.
    std::optional<Reply> reply;
    // Seconds to wait before answering (or before dropping).
    double delay = 0;
    // Close the connection without sending a single byte. A client that sent
    // a GET or HEAD on a kept-alive connection retries it once on a new one (a
    // stale connection looks just like this); the kit drops that retry too,
    // so one drop is always one lost connection for the caller.
    bool dropBeforeAnswer = false;
    // With dropBeforeAnswer: a retry is served like any other request, so
    // the log shows whether the client retried.
    bool serveRepeat = false;
    // The route handles the request (what it does stays done), then the
    // connection closes with no answer.
    bool dropAnswer = false;
    // Send the headers (Content-Length of the full body) and this many body
    // bytes, then stall for `stallSeconds` (negative: until the server stops)
    // and close without sending the rest.
    std::optional<std::uint64_t> stallAfter;
    double stallSeconds = -1;
    // Send the body in pieces of `paceBytes` with `paceInterval` seconds
    // between them (a slow, steady reply).
    std::uint64_t paceBytes = 0;
    double paceInterval = 0;

    // The route answers normally (a placeholder that uses up one turn).
    static Fault pass();
    static Fault status(int status, std::string body = "", HeaderList headers = {});
    static Fault answer(Reply reply);
    static Fault drop();
    // Reads the request, then closes the connection with no answer; whatever
    // the client sends next is served normally and logged.
    static Fault hangUp();
    // The route acts on the request, but its answer is lost with the connection.
    static Fault lostAnswer();
    static Fault stall(std::uint64_t afterBytes, double seconds = -1);
    // Headers and `afterBytes` of the body, then the connection closes.
    static Fault cut(std::uint64_t afterBytes);
    static Fault paced(std::uint64_t bytes, double intervalSeconds);

    Fault&& delayed(double seconds) &&;
};

// Whole-target call handed to a route.
struct Call {
    const RecordedRequest& request;
    // Capture groups of the route's pattern, raw (percent-encoded).
    std::vector<std::string> captures;
};
using Handler = std::function<Reply(const Call&)>;

// A blob served with byte ranges: "Range: bytes=a-b" / "bytes=a-" / "bytes=-n"
// gives 206 with Content-Range; a range starting past the end gives 416 with
// "Content-Range: bytes */size"; no Range gives 200. A Range the server
// library cannot parse (another unit, "bytes=5-2") is refused by it with 416
// before any route runs. Several ranges give 200 with the whole blob. With
// ignoreRange on, every request gets 200 with the whole blob.
class Blob {
public:
    explicit Blob(std::string bytes, std::string contentType = "application/octet-stream");
    explicit Blob(std::shared_ptr<const std::string> bytes,
                  std::string contentType = "application/octet-stream");
    const std::string& bytes() const { return *bytes_; }
    std::uint64_t size() const { return bytes_->size(); }
    void setIgnoreRange(bool on) { ignoreRange_ = on; }
    bool ignoresRange() const { return ignoreRange_; }
    Reply answer(const RecordedRequest& request) const;

private:
    std::shared_ptr<const std::string> bytes_;
    std::string contentType_;
    std::atomic<bool> ignoreRange_{false};
};

// Deterministic pseudo-random bytes (same seed, same bytes) for blobs.
std::string patternBytes(std::size_t size, std::uint32_t seed = 1);

// A worker thread serves one connection for its whole life, idle keep-alive
// time included; one is started whenever a connection comes and every worker
// is taken, so a new connection never waits for an idle one.
struct ServerOptions {
    // Keep request bodies in the log (turn off for huge uploads).
    bool logBodies = true;
};

class FakeServer {
public:
    explicit FakeServer(ServerOptions options = {});
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;
    // baseUrl() + rawTarget (rawTarget begins with '/').
    std::string url(std::string_view rawTarget) const;

    void route(std::string method, std::string pattern, Handler handler);
    // GET and HEAD of `pattern` answered from `blob`.
    void serveBlob(std::string pattern, std::shared_ptr<Blob> blob);
    // Called for requests no route matches (default: 404 "no route").
    void setFallback(Handler handler);

    // Appends faults to the queue of (method, pattern).
    void script(std::string method, std::string pattern, std::vector<Fault> faults);
    void clearScripts();
    // Faults still waiting in all queues.
    std::size_t pendingFaults() const;

    // The log: copies, safe while requests arrive.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view pattern) const;
    std::size_t requestCount() const;
    // Requests whose handling has begun (before their body or answer is done).
    std::size_t arrivedCount() const;
    // Blocks (really) until at least n requests have arrived or `seconds` pass.
    bool waitForArrivals(std::size_t n, double seconds = 60) const;
    void clearLog();
    // Body bytes of blob and shaped replies handed to the network so far.
    std::uint64_t bodyBytesSent() const;

    // Stops serving: pending delays and stalls end, connections are closed.
    // Idempotent; the destructor calls it.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "%2F" -> "/", leaves malformed escapes as they are; '+' stays '+'.
std::string percentDecode(std::string_view s);

}  // namespace tarrow::fakes
