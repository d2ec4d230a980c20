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
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <utility>

#include "platform/http/http.hpp"
#include "platform/tasks.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"
#include "platform/url.hpp"
#include "platform/mutex.hpp"

namespace tarrow::platform::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::atomic<double> gTimeoutScale{1.0};
constexpr std::size_t kMaxIdleHandles = 32;
constexpr long kReceiveBuffer = 256 * 1024;
constexpr long kUploadBuffer = 256 * 1024;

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
    std::uint64_t maxBody = 0;
    bool bodyTooLarge = false;
    int downloadFd = -1;  // when set, 2xx bodies go here
    // Bytes the download file already holds: a 206 must begin there, and
    // that many bytes of any other 2xx body are skipped.
    std::uint64_t resumeAt = 0;
    std::uint64_t fileSkip = 0;
    std::uint64_t fileSkipped = 0;
    bool wrongStart = false;
    std::optional<BodyWindow> window;  // of a 200 body kept in memory
    std::optional<std::span<char>> into;  // 2xx bodies go here when set
    std::uint64_t received = 0;           // bytes in `into`
    std::uint64_t room = 0;               // most bytes the kept body may hold
    bool toBuffer = false;
    bool windowed = false;
    std::uint64_t skipped = 0;
    bool windowFull = false;  // the transfer was ended on purpose
    bool sinkChosen = false;
    bool toFile = false;
    bool fileWriteFailed = false;
    int fileErrno = 0;
    CURL* easy = nullptr;

    // A non-idempotent method is sent at most once: libcurl silently retries
    // on a new connection when a reused one dies before the answer, which
    // would repeat a create or an upload the server already acted on.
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

    std::uint64_t kept() const { return toBuffer ? received : body.size(); }
    // Adds bytes to the body kept for the caller; false when they would pass `room`.
    bool keep(std::string_view bytes) {
        if (bytes.size() > room - kept()) return false;
        if (bytes.empty()) return true;
        if (toBuffer) {
            std::memcpy(into->data() + received, bytes.data(), bytes.size());
            received += bytes.size();
        } else {
            body.append(bytes);
        }
        return true;
    }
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
        const bool success = status >= 200 && status < 300;
        t->toFile = t->downloadFd >= 0 && success;
        t->toBuffer = !t->toFile && t->into && success;
        if (t->toFile && t->resumeAt > 0) {
            if (status == 206) {
                auto named = t->headers.find("Content-Range");
                auto range = named == t->headers.end() ? std::nullopt : parseContentRange(named->second);
                if (!range || range->first != t->resumeAt) {
                    t->wrongStart = true;
                    return CURL_WRITEFUNC_ERROR;
                }
            } else {
                t->fileSkip = t->resumeAt;
            }
        }
        t->windowed = !t->toFile && t->window && status == 200;
        // A window bounds an in-memory body by itself.
        t->room = t->toBuffer ? t->into->size() : t->windowed ? UINT64_MAX : t->maxBody;
        if (t->windowed) {
            if (!t->toBuffer)
                t->body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(t->window->length, t->maxBody)));
        } else if (!t->toFile) {
            curl_off_t expected = -1;
            curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
            if (expected > 0 && static_cast<std::uint64_t>(expected) > t->room) {
                t->bodyTooLarge = true;
                return CURL_WRITEFUNC_ERROR;
            }
            if (expected > 0 && !t->toBuffer) t->body.reserve(static_cast<std::size_t>(expected));
        }
    }
    if (t->windowed) {
        std::string_view chunk(data, len);
        const std::uint64_t skip = std::min<std::uint64_t>(chunk.size(), t->window->offset - t->skipped);
        t->skipped += skip;
        chunk.remove_prefix(static_cast<std::size_t>(skip));
        const std::uint64_t wanted = t->window->length - t->kept();
        if (!t->keep(chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), wanted))))) {
            t->bodyTooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
        if (t->kept() < t->window->length) return len;
        // The window is in: the rest of the body is never received.
        t->windowFull = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (!t->toFile) {
        if (!t->keep(std::string_view(data, len))) {
            t->bodyTooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return len;
    }
    size_t done = static_cast<size_t>(std::min<std::uint64_t>(len, t->fileSkip - t->fileSkipped));
    t->fileSkipped += done;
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

    // A caller waiting for its turn at a host. `granted` is guarded by the
    // client's mutex, which an annotation inside this struct cannot name.
    struct Waiter {
        std::condition_variable_any wake;
        bool granted = false;
    };
    struct Host {
        int inFlight = 0;
        std::deque<Waiter*> waiting;
        // Handles that served this host last; each holds its connection open.
        std::vector<std::unique_ptr<Handle>> idle;
    };

    // Guards `hosts` and `idleCount`; never held across a transfer.
    mutable Mutex mutex;
    std::map<std::string, Host> hosts GUARDED_BY(mutex);
    std::size_t idleCount GUARDED_BY(mutex) = 0;
    std::size_t waitingCount GUARDED_BY(mutex) = 0;

    // Waits until fewer than the cap of requests to `key` are in flight;
    // waiters are served FIFO.
    void takeTurn(const std::string& key) {
        UniqueLock lock(mutex);
        Host& host = hosts[key];
        const int cap = options.maxConnectionsPerHost;
        if (cap <= 0 || (host.inFlight < cap && host.waiting.empty())) {
            ++host.inFlight;
            return;
        }
        Waiter me;
        host.waiting.push_back(&me);
        ++waitingCount;
        me.wake.wait(lock, currentStop(), [&] { return me.granted; });
        --waitingCount;
        if (!me.granted) {
            std::erase(host.waiting, &me);
            throw Cancelled();
        }
    }

    // Hands the turn to the first waiter, if any.
    void endTurn(const std::string& key) {
        MutexLock g(mutex);
        auto it = hosts.find(key);
        Host& host = it->second;
        if (!host.waiting.empty()) {
            Waiter* next = host.waiting.front();
            host.waiting.pop_front();
            next->granted = true;
            next->wake.notify_one();
            return;
        }
        --host.inFlight;
        if (host.inFlight == 0 && host.idle.empty()) hosts.erase(it);
    }

    // A handle used for `key` before when there is one, so its open
    // connection serves again and a host never has more connections than turns.
    std::unique_ptr<Handle> acquire(const std::string& key) {
        {
            MutexLock g(mutex);
            auto& idle = hosts[key].idle;
            if (!idle.empty()) {
                auto h = std::move(idle.back());
                idle.pop_back();
                --idleCount;
                return h;
            }
        }
        auto h = std::make_unique<Handle>();
        configure(*h);
        return h;
    }

    void release(const std::string& key, std::unique_ptr<Handle> h) {
        MutexLock g(mutex);
        if (idleCount >= kMaxIdleHandles) return;  // closes its connection
        hosts[key].idle.push_back(std::move(h));
        ++idleCount;
    }

    // One turn at a host with the handle that serves it.
    class Turn {
    public:
        Turn(Impl& impl, std::string key) : impl_(impl), key_(std::move(key)) {
            impl_.takeTurn(key_);
            try {
                handle_ = impl_.acquire(key_);
            } catch (...) {
                impl_.endTurn(key_);
                throw;
            }
        }
        ~Turn() {
            // After a failure the handle goes with whatever its connection was in.
            if (handle_ && keep_) impl_.release(key_, std::move(handle_));
            handle_.reset();
            impl_.endTurn(key_);
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        // The handle for the next transfer, kept for later requests only when
        // keepHandle() follows.
        Handle& begin() {
            keep_ = false;
            return *handle_;
        }
        // The transfer ended cleanly: the handle may serve again.
        void keepHandle() { keep_ = true; }

    private:
        Impl& impl_;
        std::string key_;
        std::unique_ptr<Handle> handle_;
        bool keep_ = false;
    };

    struct Hop {
        std::string method;
        std::string url;
        const std::vector<std::pair<std::string, std::string>>* headers;
        bool dropAuthorization = false;
        bool dropBody = false;
    };

    Response run(const Request& request, int downloadFd, std::uint64_t resumeAt = 0);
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
        if (hop.dropAuthorization && (text::equalsIgnoringASCIICase(name, "Authorization") || text::equalsIgnoringASCIICase(name, "Cookie")))
            continue;
        if (hop.dropBody && text::equalsIgnoringASCIICase(name, "Content-Type")) continue;
        setAccept |= text::equalsIgnoringASCIICase(name, "Accept");
        setExpect |= text::equalsIgnoringASCIICase(name, "Expect");
        setContentType |= text::equalsIgnoringASCIICase(name, "Content-Type");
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
    if (t.bodyTooLarge) throw TransportError(dataLengthExceedsMaximum);
    if (t.fileWriteFailed) throw std::system_error(t.fileErrno, std::generic_category(), "download write failed");
    if (t.wrongStart) throw TransportError(badServerResponse);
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

Response Client::Impl::run(const Request& request, int downloadFd, std::uint64_t resumeAt) {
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

    const std::uint64_t maxBody = request.maxBodyBytes > 0 ? request.maxBodyBytes : options.maxBodyBytes;
    UniqueFd file;
    if (const auto* slice = std::get_if<FileSlice>(&request.body)) {
        file.reset(::open(slice->path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) throw std::system_error(errno, std::generic_category(), "upload body open failed");
    }

    Hop hop{request.method, request.url, &request.headers};
    auto origin = originOf(hop.url);
    if (!origin) throw TransportError(badURL);
    if (!allowedScheme(*origin)) throw TransportError(unsupportedURL);

    auto turn = std::make_unique<Turn>(*this, origin->text);
    for (int redirects = 0;; ++redirects) {
        Transfer t;
        t.fileFd = file.get();
        t.downloadFd = downloadFd;
        t.resumeAt = resumeAt;
        t.window = request.window;
        t.maxBody = maxBody;
        t.into = request.into;
        Handle& handle = turn->begin();
        try {
            perform(handle, request, hop, t, deadline, idleSeconds);
        } catch (TransportError& e) {
            if (t.toBuffer) e.received = t.received;
            throw;
        }
        turn->keepHandle();
        long status = 0;
        curl_easy_getinfo(handle.easy, CURLINFO_RESPONSE_CODE, &status);
        // A whole body again, too short to reach the bytes already held.
        if (resumeAt > 0 && status >= 200 && status < 300 && status != 206 && t.fileSkipped < resumeAt)
            throw TransportError(badServerResponse);
        char* next = nullptr;
        curl_easy_getinfo(handle.easy, CURLINFO_REDIRECT_URL, &next);
        const bool isRedirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (!request.followRedirects || !isRedirect || !next) {
            Response r;
            r.status = static_cast<int>(status);
            r.headers = std::move(t.headers);
            if (!t.toFile) r.body = std::move(t.body);
            r.received = t.received;
            return r;
        }
        if (redirects >= options.maxRedirects) throw TransportError(httpTooManyRedirects);
        std::string nextUrl = next;
        auto nextOrigin = originOf(nextUrl);
        if (!nextOrigin || !allowedScheme(*nextOrigin)) throw TransportError(unsupportedURL);
        // Credentials stay with the origin they were given for.
        if (!(*nextOrigin == *origin)) hop.dropAuthorization = true;
        if ((status == 303 && hop.method != "HEAD") ||
            ((status == 301 || status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.dropBody = true;
        }
        hop.url = std::move(nextUrl);
        if (!(*nextOrigin == *origin)) {
            turn.reset();
            turn = std::make_unique<Turn>(*this, nextOrigin->text);
        }
        origin = nextOrigin;
    }
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }

Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

std::size_t Client::waitingCallers() const {
    MutexLock g(impl_->mutex);
    return impl_->waitingCount;
}

Response Client::send(const Request& request) { return impl_->run(request, -1); }

Response Client::download(const Request& request, const std::string& path) {
    PartialDownload file(path);
    Response r = download(request, file);
    if (r.status >= 200 && r.status < 300) file.finish();
    return r;
}

Response Client::download(Request request, PartialDownload& file) {
    if (file.size_ > 0) request.setHeader("Range", "bytes=" + std::to_string(file.size_) + "-");
    Response r;
    try {
        r = impl_->run(request, file.fd_, file.size_);
    } catch (...) {
        file.measure();
        throw;
    }
    file.measure();
    return r;
}

PartialDownload::PartialDownload(const std::string& path) : path_(path) {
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
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "download file create failed");
    temp_ = name.data();
}

PartialDownload::~PartialDownload() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void PartialDownload::measure() {
    // Writes go on at the end: the end is what is held.
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end >= 0) size_ = static_cast<std::uint64_t>(end);
}

void PartialDownload::finish() {
    // A failed close can mean lost writes: nothing half-written takes the name.
    if (::close(std::exchange(fd_, -1)) != 0)
        throw std::system_error(errno, std::generic_category(), "download file close failed");
    if (::rename(temp_.c_str(), path_.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "download file move failed");
    temp_.clear();
}

Client& sharedClient() {
    // The process's session honours the user's proxy settings, like the
    // system's shared session does.
    // Never destroyed: detached tasks may still be sending while the process exits.
    static Client* client = new Client(ClientOptions{.defaultTimeout = 60, .allowProxy = true, .maxRedirects = 10});
    return *client;
}

}  // namespace tarrow::platform::http
