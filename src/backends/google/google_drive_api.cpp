#include "backends/google/google_drive_api.hpp"

#include <memory>
#include <mutex>

#include "platform/tasks.hpp"
#include "shared/storage_failure.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "platform/mutex.hpp"

namespace tarrow {

namespace http = platform::http;

namespace {

constexpr double kRequestTimeout = 60;
constexpr int kLastAttempt = 4;  // attempts 0..4: five requests at most
constexpr const char* kJsonType = "application/json; charset=UTF-8";

platform::Mutex& logMutex() {
    static platform::Mutex m;
    return m;
}

GoogleDriveAPI::LogHook& logHook() REQUIRES(logMutex()) {
    static GoogleDriveAPI::LogHook hook;
    return hook;
}

}  // namespace

GoogleDriveAPI::Failure::Failure(int s, std::optional<std::string> r) : status(s), reason(std::move(r)) {
    text_ = description();
}

std::string GoogleDriveAPI::Failure::description() const {
    std::string out = "Google HTTP " + std::to_string(status);
    if (reason) out += " " + *reason;
    return out;
}

const std::vector<http::Client*>& sessionPool() {
    // Made once and never destroyed: tasks may still use a session while the
    // process exits.
    static const auto* pool = [] {
        auto* out = new std::vector<http::Client*>();
        // The lanes stand in for the shared session: same proxy settings and time-outs.
        const http::ClientOptions options = http::sharedClient().options();
        for (int i = 0; i < GoogleDriveAPI::kMaxParts; ++i) out->push_back(new http::Client(options));
        return out;
    }();
    return *pool;
}

GoogleDriveAPI::GoogleDriveAPI(TokenFn tokenFn, RefusedFn refusedFn, std::string baseURL, http::Client* sessionIn)
    : token(std::move(tokenFn)), refused(std::move(refusedFn)), base(std::move(baseURL)), session(sessionIn) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (session == &http::sharedClient()) lanes = sessionPool();
}

void GoogleDriveAPI::setLog(LogHook hook) {
    platform::MutexLock g(logMutex());
    logHook() = std::move(hook);
}

GoogleDriveAPI::LogHook GoogleDriveAPI::log() {
    platform::MutexLock g(logMutex());
    return logHook();
}

std::string GoogleDriveAPI::url(std::string_view path, const Query& query) const {
    std::string out = base;
    out += '/';
    out += path;
    char separator = '?';
    for (const auto& [name, value] : query) {
        out += separator;
        out += platform::text::percentEncodeQueryComponent(name);
        out += '=';
        out += platform::text::percentEncodeQueryComponent(value);
        separator = '&';
    }
    return out;
}

std::string GoogleDriveAPI::fileSegment(std::string_view id) {
    // The transport removes dot segments, so these would reach another address.
    if (id.empty() || id == "." || id == "..") throw Failure(404, "notFound");
    return platform::text::percentEncodePathSegment(id);
}

void GoogleDriveAPI::checkName(std::string_view name) {
    // JSON bodies would carry U+FFFD instead, and the item would never match its name again.
    if (!platform::text::isValidUTF8(name)) throw Failure(0, "badName");
}

void GoogleDriveAPI::walkPages(std::optional<std::string> first, const PageFn& page) {
    std::set<std::string> seen;
    std::optional<std::string> token = std::move(first);
    if (token) seen.insert(*token);
    while ((token = page(token))) {
        if (!seen.insert(*token).second) throw Failure(0, "badReply");
    }
}

std::string GoogleDriveAPI::quoteLiteral(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out;
}

bool GoogleDriveAPI::isWebAddress(std::string_view address) {
    auto parsed = platform::url::parse(address);
    // User information would let "https://api@elsewhere" pass for the API host.
    return parsed && parsed->isWeb() && !parsed->userinfo;
}

bool GoogleDriveAPI::isOwnOrigin(std::string_view address) const {
    return isWebAddress(address) && platform::url::sameOrigin(base, address);
}

http::Request GoogleDriveAPI::request(const std::string& method, const std::string& address,
                                      std::optional<std::string> json) const {
    http::Request r;
    r.method = method;
    r.url = address;
    r.timeout = kRequestTimeout;
    if (json) {
        r.setHeader("Content-Type", kJsonType);
        r.body = std::move(*json);
    }
    return r;
}

http::Request GoogleDriveAPI::searchRequest(const std::string& expression) const {
    return request("GET", url("drive/v3/files", {{"q", expression},
                                                  {"fields", std::string("files(") + kFileFields + ")"},
                                                  {"spaces", "drive"}}));
}

http::Request GoogleDriveAPI::fileRequest(const std::string& id) const {
    return request("GET", url("drive/v3/files/" + fileSegment(id), {{"fields", kFileFields}}));
}

http::Request GoogleDriveAPI::listRequest(const Query& query) const {
    return request("GET", url("drive/v3/files", query));
}

http::Request GoogleDriveAPI::rangeRequest(const std::string& id, std::int64_t lower, std::int64_t upper) const {
    auto r = request("GET", url("drive/v3/files/" + fileSegment(id), {{"alt", "media"}}));
    r.setHeader("Range", "bytes=" + std::to_string(lower) + "-" + std::to_string(upper - 1));
    // A server that ignores Range sends the whole file: keep only the range.
    r.window = http::BodyWindow{static_cast<std::uint64_t>(lower), static_cast<std::uint64_t>(upper - lower)};
    return r;
}

http::Request GoogleDriveAPI::createRequest(std::string json) const {
    return request("POST", url("drive/v3/files", {{"fields", kFileFields}}), std::move(json));
}

http::Request GoogleDriveAPI::patchRequest(const std::string& id, const Query& query, std::string json) const {
    return request("PATCH", url("drive/v3/files/" + fileSegment(id), query), std::move(json));
}

http::Request GoogleDriveAPI::trashRequest(const std::string& id, std::string json) const {
    return request("PATCH", url("drive/v3/files/" + fileSegment(id), {{"fields", "id"}}), std::move(json));
}

http::Request GoogleDriveAPI::startTokenRequest() const {
    return request("GET", url("drive/v3/changes/startPageToken"));
}

http::Request GoogleDriveAPI::changesRequest(const Query& query) const {
    return request("GET", url("drive/v3/changes", query));
}

http::Request GoogleDriveAPI::uploadSessionRequest(const std::optional<std::string>& replacing,
                                                   const std::string& address, std::string json,
                                                   std::int64_t size) const {
    auto r = request(replacing ? "PATCH" : "POST", address, std::move(json));
    r.setHeader("X-Upload-Content-Length", std::to_string(size));
    return r;
}

std::optional<std::string> GoogleDriveAPI::failureReason(std::string_view body) {
    auto parsed = platform::json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto error = parsed->find("error");
    if (error == parsed->end() || !error->is_object()) return std::nullopt;
    std::optional<std::string> candidate;
    auto errors = error->find("errors");
    if (errors != error->end() && errors->is_array() && !errors->empty() && errors->front().is_object()) {
        auto reason = errors->front().find("reason");
        if (reason != errors->front().end() && reason->is_string()) candidate = reason->get<std::string>();
    }
    if (!candidate) {
        auto status = error->find("status");
        if (status != error->end() && status->is_string()) candidate = status->get<std::string>();
    }
    if (candidate && isReasonWord(*candidate)) return candidate;
    return std::nullopt;
}

bool GoogleDriveAPI::isThrottled(int status, const std::optional<std::string>& reason) {
    if (status == 429) return true;
    return status == 403 && reason && (*reason == "rateLimitExceeded" || *reason == "userRateLimitExceeded");
}

http::Response GoogleDriveAPI::send(const Builder& build, const std::set<int>& accepted, http::Client* lane) const {
    int attempt = 0;
    double delay = 1;
    bool renewed = false;
    for (;;) {
        http::Request req = build();
        // The bearer token goes to the API's own origin only.
        const bool authorised = isOwnOrigin(req.url);
        if (authorised) req.setHeader("Authorization", "Bearer " + token());
        http::Response answer = (lane ? lane : session)->send(req);
        const int status = answer.status;
        if ((status >= 200 && status <= 299) || accepted.count(status)) return answer;

        auto reason = failureReason(answer.body);
        // A host that never saw the token says nothing about it.
        if (status == 401 && !renewed && authorised) {
            refused();
            if (attempt == kLastAttempt) throw Failure(429, "gave up");
            renewed = true;
            ++attempt;
            continue;
        }
        if ((isThrottled(status, reason) || status >= 500) && attempt < kLastAttempt) {
            platform::sleepFor(delay);
            delay *= 2;
            ++attempt;
            continue;
        }
        throw Failure(status, std::move(reason));
    }
}

GoogleDriveAPI::File GoogleDriveAPI::file(const std::string& id) const {
    return decode<File>(send([&] { return fileRequest(id); }).body);
}

}  // namespace tarrow
