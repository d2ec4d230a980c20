#pragma once
// HTTP client in the manner of one URL session: its own connection cache,
// usable from many threads at once.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarrow::platform::http {

// URL-loading error codes carried by TransportError.
enum TransportCode : int {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    httpTooManyRedirects = -1007,
    badServerResponse = -1011,
    dataLengthExceedsMaximum = -1103,
    secureConnectionFailed = -1200,
};

// A transport failure; the message never holds a URL, header or body.
struct TransportError : std::runtime_error {
    int code;
    // Bytes of a 2xx body that reached Request::into before the transfer
    // broke off; a caller may ask for the rest.
    std::uint64_t received = 0;
    explicit TransportError(int c);
};

// A connection lost, or refused while the network was away: a transient
// failure, so a retry a moment later may succeed. (A connection that went
// silent has already cost a whole idle time-out and is not retried.)
bool isLostConnection(int code);

// Case-insensitive header names; later values of a repeated name are joined with ", ".
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;

struct FileSlice {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Bytes [offset, offset + length) of a response body.
struct BodyWindow {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent exactly as given: no Content-Type, Expect or Accept-Encoding is added.
    std::vector<std::pair<std::string, std::string>> headers;
    std::variant<std::monostate, std::string, FileSlice> body;
    // Idle time-out in seconds: connect time-out plus low-speed limit, never a
    // total deadline. 0 means the client's default.
    double timeout = 0;
    // Total deadline in seconds; 0 means none.
    double totalTimeout = 0;
    bool followRedirects = true;
    // For a 200 answer to a ranged GET (a server that ignored Range): keep only
    // these bytes of the body and stop receiving once they are in, so the read
    // costs the window, not the file. The Response is then a 200 holding just
    // them (fewer when the body ends first). Other statuses arrive whole.
    std::optional<BodyWindow> window;
    // Most bytes of a response body kept in memory (a download's error body
    // included); more fails with dataLengthExceedsMaximum. 0 means the
    // client's default.
    std::uint64_t maxBodyBytes = 0;
    // For a 2xx answer: the body (a window's bytes, when one applies) is
    // written into this buffer from its start instead of into
    // Response::body, so a caller that needs the bytes in one block of its
    // own never holds them twice. A body longer than the buffer fails with
    // dataLengthExceedsMaximum. Other statuses arrive in Response::body.
    std::optional<std::span<char>> into;

    void setHeader(const std::string& name, const std::string& value);
};

struct Response {
    int status = 0;
    Headers headers;  // of the final response only
    std::string body;
    std::uint64_t received = 0;  // bytes written into Request::into

    std::optional<std::string> header(const std::string& name) const;
    // Whether Content-Range names exactly bytes [lower, upper).
    bool rangeIs(std::uint64_t lower, std::uint64_t upper) const;
};

// A Content-Range value "bytes first-last/total" ("*" for an unknown total).
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;
};
// Nothing when the value is not such a range, runs backwards or passes its total.
std::optional<ContentRange> parseContentRange(std::string_view value);

struct ClientOptions {
    // Idle time-out used when a request gives none (seconds).
    double defaultTimeout = 60;
    // Proxies from the environment are used only when allowed.
    bool allowProxy = false;
    int maxRedirects = 10;
    // Requests to one host (scheme, host and port) in flight at once, each on
    // a connection of its own; further callers wait in arrival order.
    // 0 means no limit.
    int maxConnectionsPerHost = 6;
    // Default for Request::maxBodyBytes.
    std::uint64_t maxBodyBytes = std::uint64_t(64) << 20;
};

class PartialDownload;

class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Throws TransportError on a transport failure and platform::Cancelled
    // when the calling task is cancelled. Any HTTP status is a Response.
    // A header or method that could split the request (line breaks, spaces)
    // throws std::invalid_argument before anything is sent; a body file that
    // cannot be read, or a download file that cannot be written, throws
    // std::system_error.
    Response send(const Request& request);
    // Streams the body into a new file at `path` (0600, replacing an existing
    // file only when the transfer succeeded with a 2xx status); the returned
    // Response has an empty body unless the status is not 2xx, in which case the
    // body is returned in memory and `path` is left untouched.
    Response download(const Request& request, const std::string& path);
    // The same, adding a 2xx body to `file` (see PartialDownload).
    Response download(Request request, PartialDownload& file);

    const ClientOptions& options() const;
    // Callers now waiting for a connection to be free (all hosts).
    std::size_t waitingCallers() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A download that may take several requests: each 2xx body goes on at the
// end of the bytes already held, in a private file beside `path`, and the
// bytes that arrived before a transfer broke off stay. A request made while
// bytes are held asks for what follows them ("Range: bytes=N-"); a 206 must
// begin there (else badServerResponse, nothing added) and a 200 has its first
// N bytes skipped. finish() puts the bytes in place of `path`; the file is
// removed unless finished.
class PartialDownload {
public:
    explicit PartialDownload(const std::string& path);
    ~PartialDownload();
    PartialDownload(const PartialDownload&) = delete;
    PartialDownload& operator=(const PartialDownload&) = delete;

    std::uint64_t size() const { return size_; }
    // Replaces `path` with the bytes held.
    void finish();

private:
    friend class Client;
    std::string path_;
    std::string temp_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    void measure();
};

// The process's shared session; it honours the environment's proxy settings
// (never for loopback addresses).
Client& sharedClient();

// Test hook: scales every idle time-out (e.g. 0.05 makes 60 s into 3 s).
void setTimeoutScale(double scale);

}  // namespace tarrow::platform::http
