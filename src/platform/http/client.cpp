// The HTTP client on libcurl. Each Client keeps a pool of (multi, easy) handle
// pairs; a pair serves one request at a time and keeps its connections open for
// the next one. Redirects are followed here rather than by libcurl so that each
// hop's scheme and origin can be checked before anything is sent to it.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <system_error>

#include "platform/http/http.hpp"
#include "platform/tasks.hpp"
#include "platform/url.hpp"

namespace tarrow::platform::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::atomic<double> gTimeoutScale{1.0};
constexpr std::size_t kMaxIdleHandles = 32;
constexpr long kReceiveBuffer = 256 * 1024;
constexpr long kUploadBuffer = 256 * 1024;
constexpr std::size_t kMaxReserve = std::size_t(512) << 20;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

int mapCurlCode(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: return timedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return cannotFindHost;
        case CURLE_COULDNT_CONNECT: return cannotConnectToHost;
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_QUIC_CONNECT_ERROR: return networkConnectionLost;
        case CURLE_TOO_MANY_REDIRECTS: return httpTooManyRedirects;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED: return secureConnectionFailed;
        case CURLE_UNSUPPORTED_PROTOCOL: return unsupportedURL;
        case CURLE_URL_MALFORMAT: return badURL;
        default: return unknown;
    }
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 32 || c >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
    }
    return true;
}

bool isFieldValue(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

struct UniqueFd {
    int fd = -1;
    UniqueFd() = default;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Where a request goes: the transport and the token gates read addresses the same way.
struct Origin {
    std::string text;  // "scheme://host[:port]", normalised
    bool web = false;
    bool operator==(const Origin& o) const { return text == o.text; }
};

std::optional<Origin> originOf(const std::string& address) {
    auto parsed = url::parse(address);
    if (!parsed) return std::nullopt;
    return Origin{parsed->origin(), parsed->isWeb()};
}

bool allowedScheme(const Origin& o) { return o.web; }

// Per-transfer state the callbacks share with the loop; all on one thread.
struct Transfer {
    // request body
    const std::string* bytes = nullptr;
    int fileFd = -1;
    std::uint64_t bodyOffset = 0;  // file offset of the body's first byte
    std::uint64_t bodySize = 0;
    std::uint64_t bodyPos = 0;
    bool bodyReadFailed = false;
    int bodyErrno = 0;

    // response
    Headers headers;
    std::string body;
    int downloadFd = -1;  // when set, 2xx bodies go here
    std::optional<BodyWindow> window;  // of a 200 body kept in memory
    bool windowed = false;
    std::uint64_t skipped = 0;
    bool windowFull = false;  // the transfer was ended on purpose
    bool sinkChosen = false;
    bool toFile = false;
    bool fileWriteFailed = false;
    int fileErrno = 0;
    CURL* easy = nullptr;

    // A method that is not safe goes out once: libcurl quietly sends a request
    // again on a new connection when a reused one dies before the answer,
    // which would repeat a create or an upload the server already acted on.
    bool sendOnce = false;
    int attempts = 0;
    bool refusedRepeat = false;

    // idle and cancellation
    std::stop_token stop;
    SteadyClock::time_point lastActivity = SteadyClock::now();
    // Byte counts at the last progress report: an in-memory body leaves
    // without any callback, so its progress is what shows it moving.
    curl_off_t sentSoFar = 0, receivedSoFar = 0;

    void touch() { lastActivity = SteadyClock::now(); }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    t->touch();
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        // A new response begins (an interim 1xx or a proxy's answer came first).
        t->headers.clear();
        return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    auto [it, inserted] = t->headers.emplace(name, std::string(value));
    if (!inserted) {
        it->second += ", ";
        it->second += value;
    }
    return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    t->touch();
    if (!t->sinkChosen) {
        t->sinkChosen = true;
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        t->toFile = t->downloadFd >= 0 && status >= 200 && status < 300;
        t->windowed = !t->toFile && t->window && status == 200;
        if (t->windowed) {
            t->body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(t->window->length, kMaxReserve)));
        } else if (!t->toFile) {
            curl_off_t expected = -1;
            curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
            if (expected > 0) t->body.reserve(std::min<std::size_t>(expected, kMaxReserve));
        }
    }
    if (t->windowed) {
        std::string_view chunk(data, len);
        const std::uint64_t skip = std::min<std::uint64_t>(chunk.size(), t->window->offset - t->skipped);
        t->skipped += skip;
        chunk.remove_prefix(static_cast<std::size_t>(skip));
        const std::uint64_t room = t->window->length - t->body.size();
        t->body.append(chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), room))));
        if (t->body.size() < t->window->length) return len;
        // The window is in: the rest of the body is never received.
        t->windowFull = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (!t->toFile) {
        t->body.append(data, len);
        return len;
    }
    size_t done = 0;
    while (done < len) {
        ssize_t w = ::write(t->downloadFd, data + done, len - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            t->fileWriteFailed = true;
            t->fileErrno = errno;
            return CURL_WRITEFUNC_ERROR;
        }
        done += static_cast<size_t>(w);
    }
    return len;
}

size_t onRead(char* buffer, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->touch();
    const std::uint64_t room = size * n;
    const std::uint64_t want = std::min<std::uint64_t>(room, t->bodySize - t->bodyPos);
    if (want == 0) return 0;
    if (t->bytes) {
        std::memcpy(buffer, t->bytes->data() + t->bodyPos, want);
        t->bodyPos += want;
        return want;
    }
    ssize_t r;
    do {
        r = ::pread(t->fileFd, buffer, want, static_cast<off_t>(t->bodyOffset + t->bodyPos));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
        // The file ended before the slice did, or could not be read.
        t->bodyReadFailed = true;
        t->bodyErrno = r < 0 ? errno : EIO;
        return CURL_READFUNC_ABORT;
    }
    t->bodyPos += static_cast<std::uint64_t>(r);
    return static_cast<size_t>(r);
}

int onSeek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->bodySize)
        return CURL_SEEKFUNC_CANTSEEK;
    t->bodyPos = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* t = static_cast<Transfer*>(user);
    if (sent != t->sentSoFar || received != t->receivedSoFar) {
        t->sentSoFar = sent;
        t->receivedSoFar = received;
        t->touch();
    }
    return t->stop.stop_requested() ? 1 : 0;
}

// Runs right before each time the request goes out on a connection.
int onPreRequest(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    if (t->attempts++ > 0 && t->sendOnce) {
        t->refusedRepeat = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    Handle() {
        globalInit();
        multi = curl_multi_init();
        easy = curl_easy_init();
        if (!multi || !easy) {
            if (easy) curl_easy_cleanup(easy);
            if (multi) curl_multi_cleanup(multi);
            throw TransportError(unknown);
        }
    }
    ~Handle() {
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

struct CurlList {
    curl_slist* list = nullptr;
    void add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) throw std::bad_alloc();
        list = next;
    }
    ~CurlList() { curl_slist_free_all(list); }
};

std::string noProxyList() {
    std::string list = "localhost,127.0.0.1,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* v = std::getenv(name); v && *v) {
            // "*" alone means every host; inside a longer list it would match none.
            if (std::strcmp(v, "*") == 0) return v;
            list = std::string(v) + "," + list;
            break;
        }
    }
    return list;
}

}  // namespace

void setTimeoutScale(double scale) { gTimeoutScale = scale > 0 ? scale : 1.0; }

struct Client::Impl {
    ClientOptions options;
    std::string noProxy = noProxyList();

    // Guards `idle` only; never held across a transfer.
    std::mutex mutex;
    std::vector<std::unique_ptr<Handle>> idle;

    std::unique_ptr<Handle> acquire() {
        {
            std::lock_guard g(mutex);
            if (!idle.empty()) {
                auto h = std::move(idle.back());
                idle.pop_back();
                return h;
            }
        }
        auto h = std::make_unique<Handle>();
        configure(*h);
        return h;
    }

    void release(std::unique_ptr<Handle> h) {
        std::lock_guard g(mutex);
        if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
    }

    struct Hop {
        std::string method;
        std::string url;
        const std::vector<std::pair<std::string, std::string>>* headers;
        bool dropAuthorization = false;
        bool dropBody = false;
    };

    Response run(const Request& request, int downloadFd);
    void configure(Handle& h);
    void perform(Handle& h, const Request& request, const Hop& hop, Transfer& t,
                 std::optional<SteadyClock::time_point> deadline, double idleSeconds);
};

void Client::Impl::configure(Handle& h) {
    // What every request on this client shares is set once per handle; the
    // per-request options below are all set again on every hop, so nothing of
    // an earlier request carries over.
    CURL* e = h.easy;
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    if (options.allowProxy) {
        curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_PROXY, "");
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPreRequest);
}

void Client::Impl::perform(Handle& h, const Request& request, const Hop& hop, Transfer& t,
                           std::optional<SteadyClock::time_point> deadline, double idleSeconds) {
    CURL* e = h.easy;
    t.easy = e;

    curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
    const long idleMs = std::max(1L, static_cast<long>(idleSeconds * 1000));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, idleMs);
    long totalMs = 0;
    if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
        if (left.count() <= 0) throw TransportError(timedOut);
        totalMs = static_cast<long>(left.count());
    }
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, totalMs);

    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);

    // Body and method.
    const bool hasBody = !hop.dropBody && !std::holds_alternative<std::monostate>(request.body);
    const std::string* bytes = hasBody ? std::get_if<std::string>(&request.body) : nullptr;
    t.bytes = nullptr;
    t.bodyPos = 0;
    t.bodySize = 0;
    if (hasBody && !bytes) {
        const auto& slice = std::get<FileSlice>(request.body);
        t.bodyOffset = slice.offset;
        t.bodySize = slice.length;
    }
    // Back to a plain GET first: whatever the last request on this handle set
    // must not shape this one.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(-1));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, curl_off_t(-1));
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    const std::string& m = hop.method;
    t.sendOnce = m != "GET" && m != "HEAD";
    if (bytes || (!hasBody && (m == "POST" || m == "PUT" || m == "PATCH"))) {
        // In memory (or nothing): sent with the request head in one write, with
        // its Content-Length (0 for no body) and nothing else added.
        static const char kEmpty[] = "";
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes ? bytes->size() : 0));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, bytes ? bytes->data() : kEmpty);
        if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (hasBody) {
        // A file slice streams through the read callback, its size known.
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.bodySize));
        if (m != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    // Headers exactly as given; blank entries keep libcurl from adding its own.
    CurlList list;
    bool setAccept = false, setExpect = false, setContentType = false;
    for (const auto& [name, value] : *hop.headers) {
        if (hop.dropAuthorization && (equalsNoCase(name, "Authorization") || equalsNoCase(name, "Cookie")))
            continue;
        if (hop.dropBody && equalsNoCase(name, "Content-Type")) continue;
        setAccept |= equalsNoCase(name, "Accept");
        setExpect |= equalsNoCase(name, "Expect");
        setContentType |= equalsNoCase(name, "Content-Type");
        list.add(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!setAccept) list.add("Accept:");
    if (!setExpect) list.add("Expect:");
    if (!setContentType) list.add("Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.list);

    // Run on this thread; a stop request wakes the poll at once.
    t.stop = currentStop();
    t.touch();
    curl_multi_add_handle(h.multi, e);
    CURLM* multi = h.multi;
    std::stop_callback wake(t.stop, [multi] { curl_multi_wakeup(multi); });
    const auto idleLimit = std::chrono::milliseconds(idleMs);
    bool idleExpired = false;
    int running = 1;
    while (true) {
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK || running == 0) break;
        if (t.stop.stop_requested()) break;
        auto idleFor = SteadyClock::now() - t.lastActivity;
        if (idleFor >= idleLimit) {
            idleExpired = true;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idleLimit - idleFor).count();
        int waitMs = static_cast<int>(std::clamp<long long>(left, 1, 200));
        curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    CURLcode rc = CURLE_OK;
    bool finished = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
            rc = msg->data.result;
            finished = true;
        }
    }
    curl_multi_remove_handle(multi, e);
    // The list dies with this call; the handle must not keep pointing at it.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);

    if (t.stop.stop_requested() && (!finished || rc != CURLE_OK)) throw Cancelled();
    if (t.fileWriteFailed) throw std::system_error(t.fileErrno, std::generic_category(), "download write failed");
    if (t.bodyReadFailed) throw std::system_error(t.bodyErrno, std::generic_category(), "upload body read failed");
    if (idleExpired && !finished) throw TransportError(timedOut);
    if (!finished) throw TransportError(unknown);
    if (t.refusedRepeat) throw TransportError(networkConnectionLost);
    // The request went out on a reused connection that died, and libcurl's
    // repeat could not even connect: the server may have acted on it all the
    // same, so this is a lost connection, never a refused one.
    if (t.sendOnce && t.attempts > 0 && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST))
        throw TransportError(networkConnectionLost);
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw Cancelled();
    if (rc == CURLE_WRITE_ERROR && t.windowFull) return;
    if (rc != CURLE_OK) throw TransportError(mapCurlCode(rc));
}

Response Client::Impl::run(const Request& request, int downloadFd) {
    if (!isToken(request.method)) throw std::invalid_argument("HTTP method is not a token");
    for (const auto& [name, value] : request.headers) {
        if (!isToken(name) || !isFieldValue(value))
            throw std::invalid_argument("HTTP header name or value is malformed");
    }
    checkCancelled();

    const double scale = gTimeoutScale.load();
    const double idleSeconds = (request.timeout > 0 ? request.timeout : options.defaultTimeout) * scale;
    std::optional<SteadyClock::time_point> deadline;
    if (request.totalTimeout > 0) {
        deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                            std::chrono::duration<double>(request.totalTimeout * scale));
    }

    UniqueFd file;
    if (const auto* slice = std::get_if<FileSlice>(&request.body)) {
        file.fd = ::open(slice->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file.fd < 0) throw std::system_error(errno, std::generic_category(), "upload body open failed");
    }

    Hop hop{request.method, request.url, &request.headers};
    auto origin = originOf(hop.url);
    if (!origin) throw TransportError(badURL);
    if (!allowedScheme(*origin)) throw TransportError(unsupportedURL);

    auto handle = acquire();
    for (int redirects = 0;; ++redirects) {
        Transfer t;
        t.fileFd = file.fd;
        t.downloadFd = downloadFd;
        t.window = request.window;
        // On a throw the handle is dropped with whatever connection it held.
        perform(*handle, request, hop, t, deadline, idleSeconds);
        long status = 0;
        curl_easy_getinfo(handle->easy, CURLINFO_RESPONSE_CODE, &status);
        char* next = nullptr;
        curl_easy_getinfo(handle->easy, CURLINFO_REDIRECT_URL, &next);
        const bool isRedirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (!request.followRedirects || !isRedirect || !next) {
            Response r;
            r.status = static_cast<int>(status);
            r.headers = std::move(t.headers);
            if (!t.toFile) r.body = std::move(t.body);
            release(std::move(handle));
            return r;
        }
        if (redirects >= options.maxRedirects) {
            release(std::move(handle));
            throw TransportError(httpTooManyRedirects);
        }
        std::string nextUrl = next;
        auto nextOrigin = originOf(nextUrl);
        if (!nextOrigin || !allowedScheme(*nextOrigin)) {
            release(std::move(handle));
            throw TransportError(unsupportedURL);
        }
        // Credentials stay with the origin they were given for.
        if (!(*nextOrigin == *origin)) hop.dropAuthorization = true;
        if ((status == 303 && hop.method != "HEAD") ||
            ((status == 301 || status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.dropBody = true;
        }
        hop.url = std::move(nextUrl);
        origin = nextOrigin;
    }
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }

Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

Response Client::send(const Request& request) { return impl_->run(request, -1); }

Response Client::download(const Request& request, const std::string& path) {
    std::string dir = ".", base = path;
    if (auto slash = path.rfind('/'); slash != std::string::npos) {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        base = path.substr(slash + 1);
    }
    if (base.empty()) throw std::invalid_argument("download path names a folder");
    // mkostemp creates the file 0600 with O_EXCL, next to the destination so
    // the final rename stays on one filesystem.
    // A long name is shortened so the temporary one still fits NAME_MAX.
    std::string tmpl = (dir == "/" ? "" : dir) + "/." + base.substr(0, 200) + ".download-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.fd < 0) throw std::system_error(errno, std::generic_category(), "download file create failed");
    const std::string tmp(name.data());
    Response r;
    try {
        r = impl_->run(request, fd.fd);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    if (r.status >= 200 && r.status < 300) {
        if (::rename(tmp.c_str(), path.c_str()) != 0) {
            int err = errno;
            ::unlink(tmp.c_str());
            throw std::system_error(err, std::generic_category(), "download file move failed");
        }
    } else {
        ::unlink(tmp.c_str());
    }
    return r;
}

Client& sharedClient() {
    // The process's session honours the user's proxy settings, like the
    // system's shared session does.
    static Client client(ClientOptions{.defaultTimeout = 60, .allowProxy = true, .maxRedirects = 10});
    return client;
}

}  // namespace tarrow::platform::http
