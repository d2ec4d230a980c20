#include "fakes/fake_server.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "fakes/served_connections.hpp"
#include "platform/text.hpp"

namespace tarrow::fakes {
namespace {

namespace text = tarrow::platform::text;

// The server adds these to every request it parses; they were never sent.
bool isServerPseudoHeader(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

struct Range {
    std::uint64_t first = 0;
    std::uint64_t end = 0;  // one past the last byte
};

enum class RangeOutcome { none, satisfiable, unsatisfiable };

RangeOutcome parseRange(const std::string& header, std::uint64_t size, Range& out) {
    static const std::regex form(R"(^\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*$)", std::regex::icase);
    std::smatch m;
    if (!std::regex_match(header, m, form)) return RangeOutcome::none;
    const std::string a = m[1].str(), b = m[2].str();
    if (a.empty() && b.empty()) return RangeOutcome::none;
    if (a.empty()) {  // suffix: the last n bytes
        std::uint64_t n = std::stoull(b);
        if (n == 0 || size == 0) return RangeOutcome::unsatisfiable;
        out.first = n >= size ? 0 : size - n;
        out.end = size;
        return RangeOutcome::satisfiable;
    }
    std::uint64_t first = std::stoull(a);
    if (first >= size) return RangeOutcome::unsatisfiable;
    std::uint64_t last = b.empty() ? size - 1 : std::stoull(b);
    if (last < first) return RangeOutcome::none;
    out.first = first;
    out.end = std::min(last + 1, size);
    return RangeOutcome::satisfiable;
}

}  // namespace

// ---- RecordedRequest ----------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    std::optional<std::string> out;
    for (const auto& [k, v] : headers) {
        if (!text::equalsIgnoringASCIICase(k, name)) continue;
        if (out) *out += ", " + v;
        else out = v;
    }
    return out;
}

std::optional<std::string> RecordedRequest::queryParam(std::string_view name) const {
    std::string_view q = query;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        auto eq = pair.find('=');
        std::string key(pair.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        std::replace(key.begin(), key.end(), '+', ' ');
        std::replace(value.begin(), value.end(), '+', ' ');
        if (percentDecode(key) == name) return percentDecode(value);
    }
    return std::nullopt;
}

nlohmann::json RecordedRequest::jsonBody() const {
    return nlohmann::json::parse(body, nullptr, false);
}

// ---- Reply ---------------------------------------------------------------

Reply Reply::json(int status, const nlohmann::json& body) {
    Reply r;
    r.status = status;
    r.body = body.dump();
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

Reply Reply::text(int status, std::string body, std::string contentType) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    if (!contentType.empty()) r.headers.emplace_back("Content-Type", std::move(contentType));
    return r;
}

Reply Reply::empty(int status) {
    Reply r;
    r.status = status;
    return r;
}

Reply& Reply::withHeader(std::string name, std::string value) & {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Reply&& Reply::withHeader(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

std::uint64_t Reply::bodySize() const { return shared ? sharedLength : body.size(); }

// ---- Fault ---------------------------------------------------------------

Fault Fault::pass() { return Fault{}; }

Fault Fault::status(int status, std::string body, HeaderList headers) {
    Fault f;
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    f.reply = std::move(r);
    return f;
}

Fault Fault::answer(Reply reply) {
    Fault f;
    f.reply = std::move(reply);
    return f;
}

Fault Fault::drop() {
    Fault f;
    f.dropBeforeAnswer = true;
    return f;
}

Fault Fault::hangUp() {
    Fault f;
    f.dropBeforeAnswer = true;
    f.serveRepeat = true;
    return f;
}

Fault Fault::lostAnswer() {
    Fault f;
    f.dropAnswer = true;
    return f;
}

Fault Fault::stall(std::uint64_t afterBytes, double seconds) {
    Fault f;
    f.stallAfter = afterBytes;
    f.stallSeconds = seconds;
    return f;
}

Fault Fault::cut(std::uint64_t afterBytes) {
    Fault f;
    f.stallAfter = afterBytes;
    f.stallSeconds = 0;
    return f;
}

Fault Fault::paced(std::uint64_t bytes, double intervalSeconds) {
    Fault f;
    f.paceBytes = std::max<std::uint64_t>(bytes, 1);
    f.paceInterval = intervalSeconds;
    return f;
}

Fault&& Fault::delayed(double seconds) && {
    delay = seconds;
    return std::move(*this);
}

// ---- Blob ----------------------------------------------------------------

Blob::Blob(std::string bytes, std::string contentType)
    : bytes_(std::make_shared<const std::string>(std::move(bytes))),
      contentType_(std::move(contentType)) {}

Blob::Blob(std::shared_ptr<const std::string> bytes, std::string contentType)
    : bytes_(std::move(bytes)), contentType_(std::move(contentType)) {}

Reply Blob::answer(const RecordedRequest& request) const {
    Reply r;
    r.shared = bytes_;
    r.headers.emplace_back("Content-Type", contentType_);
    r.headers.emplace_back("Accept-Ranges", "bytes");
    const std::uint64_t size = bytes_->size();
    Range range;
    auto header = request.header("Range");
    RangeOutcome outcome =
        header && !ignoreRange_ ? parseRange(*header, size, range) : RangeOutcome::none;
    switch (outcome) {
        case RangeOutcome::none:
            r.status = 200;
            r.sharedOffset = 0;
            r.sharedLength = size;
            break;
        case RangeOutcome::satisfiable:
            r.status = 206;
            r.sharedOffset = range.first;
            r.sharedLength = range.end - range.first;
            r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                        std::to_string(range.end - 1) + "/" +
                                                        std::to_string(size));
            break;
        case RangeOutcome::unsatisfiable:
            r.shared.reset();
            r.status = 416;
            r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            break;
    }
    return r;
}

std::string patternBytes(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    std::size_t i = 0;
    while (i < size) {
        // xorshift64*: fast and good enough to catch misplaced bytes
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        std::uint64_t v = x * 2685821657736338717ull;
        for (int k = 0; k < 8 && i < size; ++k, ++i) out[i] = static_cast<char>(v >> (8 * k));
    }
    return out;
}

std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = text::hexDigitValue(s[i + 1]), lo = text::hexDigitValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// ---- FakeServer ------------------------------------------------------------

struct FakeServer::Impl {
    struct Route {
        std::string method;
        std::regex pattern;
        bool wholeTarget;
        Handler handler;
    };
    struct Script {
        std::string method;
        std::string pattern;
        std::regex regex;
        bool wholeTarget;
        std::deque<Fault> faults;
    };

    ServerOptions options;
    ServedConnections server;
    std::atomic<std::uint64_t> bodyBytesSent{0};
    std::thread listener;
    int port = 0;

    // Lock order: `mutex` is a leaf; never held while a handler runs or waits.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Route> routes;
    Handler fallback;
    std::vector<Script> scripts;
    std::vector<RecordedRequest> log;
    std::uint64_t arrived = 0;
    // Peer ports seen so far: a request from a new one opened its connection.
    std::set<int> seenPorts;
    // Requests dropped on a kept-alive connection; see `handle`.
    std::vector<RecordedRequest> dropsToRepeat;
    bool stopping = false;
    bool stopped = false;

    static bool wantsWholeTarget(const std::string& pattern) {
        return pattern.find("\\?") != std::string::npos;
    }

    static bool methodMatches(const std::string& want, const std::string& got) {
        if (want == "*") return true;
        if (want == got) return true;
        return want == "GET" && got == "HEAD";
    }

    // Real-time wait that ends early when the server stops; false if stopping.
    bool waitFor(double seconds) {
        std::unique_lock lock(mutex);
        if (seconds < 0) {
            changed.wait(lock, [&] { return stopping; });
            return false;
        }
        return !changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return stopping; });
    }

    bool isStopping() {
        std::lock_guard g(mutex);
        return stopping;
    }

    // Logs the request and takes its fault in one critical section, so that
    // arrivals plus faults still pending never counts a request twice or not at all.
    std::pair<RecordedRequest, Fault> arrive(const httplib::Request& req) {
        RecordedRequest r;
        r.method = req.method;
        r.target = req.target;
        auto q = r.target.find('?');
        r.path = r.target.substr(0, q);
        if (q != std::string::npos) r.query = r.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) {
            if (!isServerPseudoHeader(k)) r.headers.emplace_back(k, v);
        }
        r.remotePort = req.remote_port;
        if (options.logBodies) r.body = req.body;
        std::lock_guard g(mutex);
        r.sequence = arrived++;
        r.freshConnection = seenPorts.insert(r.remotePort).second;
        log.push_back(r);
        if (!options.logBodies) r.body = req.body;
        changed.notify_all();
        Fault fault = takeFaultLocked(r).value_or(Fault{});
        return {std::move(r), std::move(fault)};
    }

    std::optional<Fault> takeFaultLocked(const RecordedRequest& r) {
        if (r.freshConnection) {
            for (auto it = dropsToRepeat.begin(); it != dropsToRepeat.end(); ++it) {
                if (it->method == r.method && it->target == r.target && it->body == r.body) {
                    dropsToRepeat.erase(it);
                    return Fault::drop();
                }
            }
        }
        for (auto& s : scripts) {
            if (s.faults.empty() || !methodMatches(s.method, r.method)) continue;
            if (!std::regex_match(s.wholeTarget ? r.target : r.path, s.regex)) continue;
            Fault f = std::move(s.faults.front());
            s.faults.pop_front();
            return f;
        }
        return std::nullopt;
    }

    Reply answer(const RecordedRequest& r) {
        Handler handler;
        std::vector<std::string> captures;
        {
            std::lock_guard g(mutex);
            for (const auto& route : routes) {
                if (!methodMatches(route.method, r.method)) continue;
                std::smatch m;
                const std::string& subject = route.wholeTarget ? r.target : r.path;
                if (!std::regex_match(subject, m, route.pattern)) continue;
                for (std::size_t i = 1; i < m.size(); ++i) captures.push_back(m[i].str());
                handler = route.handler;
                break;
            }
            if (!handler) handler = fallback;
        }
        if (!handler) return Reply::text(404, "no route");
        try {
            return handler(Call{r, std::move(captures)});
        } catch (const std::exception& e) {
            return Reply::text(500, std::string("handler threw: ") + e.what());
        }
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        auto [r, fault] = arrive(req);
        if (fault.delay > 0 && !waitFor(fault.delay)) {
            ServedConnections::cutCurrentConnection();
            return;
        }
        if (fault.dropBeforeAnswer) {
            if (!r.freshConnection && !fault.serveRepeat && (r.method == "GET" || r.method == "HEAD")) {
                // A client takes a silent close of a kept-alive connection
                // for a stale one and retries an idempotent request once on
                // a new connection; that retry is dropped too, so one
                // scripted drop is one failure the client sees.
                RecordedRequest copy = r;
                copy.body = req.body;
                std::lock_guard g(mutex);
                dropsToRepeat.push_back(std::move(copy));
            }
            ServedConnections::cutCurrentConnection();
            res.status = 500;
            return;
        }
        Reply reply = fault.reply ? std::move(*fault.reply) : answer(r);
        if (fault.dropAnswer) {
            ServedConnections::cutCurrentConnection();
            res.status = 500;
            return;
        }
        write(std::move(reply), fault, res);
    }

    void write(Reply reply, const Fault& fault, httplib::Response& res) {
        res.status = reply.status;
        if (reply.status == 204 || reply.status == 304 || reply.status < 200) {
            // These carry no body; sending one would corrupt the connection.
            reply.body.clear();
            reply.shared.reset();
            reply.stream = nullptr;
        }
        std::string contentType;
        for (const auto& [k, v] : reply.headers) {
            if (text::equalsIgnoringASCIICase(k, "Content-Type")) contentType = v;
        }
        if (reply.stream) {
            auto stream = std::move(reply.stream);
            res.set_chunked_content_provider(
                contentType, [stream](std::size_t, httplib::DataSink& sink) {
                    bool ok = stream([&](std::string_view d) { return sink.write(d.data(), d.size()); });
                    if (ok) sink.done();
                    return ok;
                });
        } else {
            const bool shaped = fault.stallAfter || fault.paceBytes > 0;
            const std::uint64_t size = reply.bodySize();
            if (!shaped && !reply.shared) {
                res.body = std::move(reply.body);
            } else if (size == 0 && !fault.stallAfter) {
                res.body.clear();
            } else {
                std::shared_ptr<const std::string> data;
                std::uint64_t base = 0;
                if (reply.shared) {
                    data = reply.shared;
                    base = reply.sharedOffset;
                } else {
                    data = std::make_shared<const std::string>(std::move(reply.body));
                }
                const std::uint64_t stallAt = fault.stallAfter.value_or(UINT64_MAX);
                const double stallFor = fault.stallSeconds;
                const std::uint64_t pace = fault.paceBytes;
                const double interval = fault.paceInterval;
                res.set_content_provider(
                    size, contentType,
                    [this, data, base, stallAt, stallFor, pace, interval](
                        std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        if (offset >= stallAt) {
                            if (stallFor != 0) waitFor(stallFor);
                            return false;  // the rest never comes
                        }
                        std::uint64_t n = std::min<std::uint64_t>(length, stallAt - offset);
                        n = std::min<std::uint64_t>(n, 1 << 20);
                        if (pace > 0) {
                            n = std::min<std::uint64_t>(n, pace);
                            if (offset > 0 && !waitFor(interval)) return false;
                        }
                        if (isStopping()) return false;
                        if (!sink.write(data->data() + base + offset, n)) return false;
                        bodyBytesSent += n;
                        return true;
                    });
            }
        }
        // Headers exactly as the reply has them (the library's own
        // Content-Type from above is replaced).
        res.headers.erase("Content-Type");
        for (const auto& [k, v] : reply.headers) res.headers.emplace(k, v);
    }
};

FakeServer::FakeServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
    // A client that hangs up must not kill the test process.
    ::signal(SIGPIPE, SIG_IGN);
    impl_->options = options;
    auto& svr = impl_->server;
    svr.new_task_queue = [] { return new ElasticQueue; };
    svr.set_keep_alive_max_count(100000);
    svr.set_keep_alive_timeout(30);
    svr.set_read_timeout(30);
    svr.set_write_timeout(30);
    svr.set_tcp_nodelay(true);
    // Ranges are the routes' business, not the library's.
    svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        const_cast<httplib::Request&>(req).ranges.clear();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    Impl* impl = impl_.get();
    auto h = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
    const std::string any = R"([\s\S]*)";
    svr.Get(any, h);
    svr.Post(any, h);
    svr.Put(any, h);
    svr.Patch(any, h);
    svr.Delete(any, h);
    svr.Options(any, h);
    impl_->port = svr.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
    // Listening again only changes the backlog (a full one drops connects,
    // which then wait a second to retry).
    ::listen(svr.listeningSocket(), 1024);
    impl_->listener = std::thread([impl] { impl->server.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::stop() {
    {
        std::lock_guard g(impl_->mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
        impl_->stopping = true;
        impl_->changed.notify_all();
    }
    impl_->server.stop();
    // Workers wait on idle keep-alive connections; wake them.
    impl_->server.cutAll();
    if (impl_->listener.joinable()) impl_->listener.join();
}

int FakeServer::port() const { return impl_->port; }

std::string FakeServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string FakeServer::url(std::string_view rawTarget) const {
    return baseUrl() + std::string(rawTarget);
}

void FakeServer::route(std::string method, std::string pattern, Handler handler) {
    std::lock_guard g(impl_->mutex);
    impl_->routes.push_back(
        {std::move(method), std::regex(pattern), Impl::wantsWholeTarget(pattern), std::move(handler)});
}

void FakeServer::serveBlob(std::string pattern, std::shared_ptr<Blob> blob) {
    route("GET", std::move(pattern), [blob](const Call& call) { return blob->answer(call.request); });
}

void FakeServer::setFallback(Handler handler) {
    std::lock_guard g(impl_->mutex);
    impl_->fallback = std::move(handler);
}

void FakeServer::script(std::string method, std::string pattern, std::vector<Fault> faults) {
    std::lock_guard g(impl_->mutex);
    for (auto& s : impl_->scripts) {
        if (s.method == method && s.pattern == pattern) {
            for (auto& f : faults) s.faults.push_back(std::move(f));
            return;
        }
    }
    Impl::Script s{method, pattern, std::regex(pattern), Impl::wantsWholeTarget(pattern), {}};
    for (auto& f : faults) s.faults.push_back(std::move(f));
    impl_->scripts.push_back(std::move(s));
}

void FakeServer::clearScripts() {
    std::lock_guard g(impl_->mutex);
    impl_->scripts.clear();
}

std::size_t FakeServer::pendingFaults() const {
    std::lock_guard g(impl_->mutex);
    std::size_t n = 0;
    for (const auto& s : impl_->scripts) n += s.faults.size();
    return n;
}

std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard g(impl_->mutex);
    return impl_->log;
}

std::vector<RecordedRequest> FakeServer::requests(std::string_view method,
                                                  std::string_view pattern) const {
    const std::string p(pattern);
    const std::regex re(p);
    const bool whole = Impl::wantsWholeTarget(p);
    const std::string m(method);
    std::vector<RecordedRequest> out;
    std::lock_guard g(impl_->mutex);
    for (const auto& r : impl_->log) {
        if ((m == "*" || m == r.method) && std::regex_match(whole ? r.target : r.path, re))
            out.push_back(r);
    }
    return out;
}

std::size_t FakeServer::requestCount() const {
    std::lock_guard g(impl_->mutex);
    return impl_->log.size();
}

std::size_t FakeServer::arrivedCount() const {
    std::lock_guard g(impl_->mutex);
    return impl_->arrived;
}

bool FakeServer::waitForArrivals(std::size_t n, double seconds) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                   [&] { return impl_->arrived >= n; });
}

std::uint64_t FakeServer::bodyBytesSent() const { return impl_->bodyBytesSent; }

void FakeServer::clearLog() {
    std::lock_guard g(impl_->mutex);
    impl_->log.clear();
}

}  // namespace tarrow::fakes
