// Request core: addresses, the retrying send loop, failure mapping, the memo
// and the log hook.
#include <cstdint>
#include <limits>

#include "backends/onedrive/onedrive_api.hpp"
#include "platform/tasks.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "platform/mutex.hpp"

namespace tarrow {

namespace http = platform::http;
namespace json = platform::json;
using Kind = StorageFailure::Kind;

const std::string OneDriveAPI::itemFields =
    "id,name,size,file,folder,parentReference,lastModifiedDateTime,createdDateTime,cTag,deleted,fileSystemInfo";
const std::string OneDriveAPI::binFolderName = ".Tarrow Bin";

namespace {

constexpr int kAttempts = 5;
constexpr double kRetryAfterCeiling = 30;
// Query components keep what the URL query allows, less the characters that
// would change how the query reads ("&", "=", "+", "#").
constexpr std::string_view kQueryKeeps = "-._~!$'()*,/:;?@";

platform::Mutex& logMutex() {
    static platform::Mutex m;
    return m;
}
OneDriveAPI::LogHook& logHook() REQUIRES(logMutex()) {
    static OneDriveAPI::LogHook hook;
    return hook;
}

// "Retry-After" as whole seconds: optional "+", digits only, fits in 64 bits;
// "-0" reads as 0. Anything else (dates, negatives, blanks) does not read.
std::optional<double> retryAfterSeconds(const std::string& text) {
    if (text == "-0") return 0.0;
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return static_cast<double>(value);
}

StorageFailure badReply() { return StorageFailure(Kind::other, 0, "badReply"); }

}  // namespace

// --- memo ---

std::optional<std::string> OneDriveAPI::Memo::link(const std::string& id) {
    Date now = platform::clock().now();
    platform::MutexLock g(lock_);
    auto it = links_.find(id);
    if (it == links_.end() || !(now - it->second.second < kLinkLifetime)) return std::nullopt;
    return it->second.first;
}

void OneDriveAPI::Memo::setLink(const std::optional<std::string>& address, const std::string& id) {
    Date now = platform::clock().now();
    platform::MutexLock g(lock_);
    if (address) links_[id] = {*address, now};
    else links_.erase(id);
}

std::optional<std::string> OneDriveAPI::Memo::bin() {
    platform::MutexLock g(lock_);
    return bin_;
}

void OneDriveAPI::Memo::setBin(std::optional<std::string> id) {
    platform::MutexLock g(lock_);
    bin_ = std::move(id);
}

std::optional<std::string> OneDriveAPI::Memo::root() {
    platform::MutexLock g(lock_);
    return root_;
}

void OneDriveAPI::Memo::setRoot(std::string id) {
    platform::MutexLock g(lock_);
    root_ = std::move(id);
}

// --- construction and the log hook ---

OneDriveAPI::OneDriveAPI(Token token, Refused refused, std::string base, http::Client* session,
                         std::shared_ptr<Memo> memo, StorageLimits limits)
    : token_(std::move(token)),
      refused_(std::move(refused)),
      base_(std::move(base)),
      session_(session ? session : &http::sharedClient()),
      memo_(memo ? std::move(memo) : std::make_shared<Memo>()),
      limits_(std::move(limits)) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

StorageLimits OneDriveAPI::defaultLimits() {
    StorageLimits l;
    l.maxFileSize = kMaxFileSize;
    l.refusesName = &OneDriveAPI::refusesName;
    return l;
}

void OneDriveAPI::setLog(LogHook hook) {
    platform::MutexLock g(logMutex());
    logHook() = std::move(hook);
}

bool OneDriveAPI::logging() {
    platform::MutexLock g(logMutex());
    return static_cast<bool>(logHook());
}

void OneDriveAPI::log(const std::string& line) {
    LogHook hook;
    {
        platform::MutexLock g(logMutex());
        hook = logHook();
    }
    if (hook) hook(line);
}

// --- addresses ---

std::string OneDriveAPI::pathSegment(std::string_view text) { return platform::text::percentEncodePathSegment(text); }

std::string OneDriveAPI::url(const std::string& path, const std::map<std::string, std::string>& query) const {
    std::string out = base_ + path;
    char sep = '?';
    for (const auto& [name, value] : query) {  // std::map: sorted by name
        out.push_back(sep);
        out += platform::text::percentEncodeKeeping(name, kQueryKeeps);
        out.push_back('=');
        out += platform::text::percentEncodeKeeping(value, kQueryKeeps);
        sep = '&';
    }
    return out;
}

std::string OneDriveAPI::itemPath(const std::string& id) const { return "/me/drive/items/" + pathSegment(id); }

std::string OneDriveAPI::childPath(const std::string& parent, const std::string& name) const {
    return itemPath(parent) + ":/" + pathSegment(name) + ":";
}

std::optional<std::string> OneDriveAPI::usableAddress(std::string_view text) {
    auto parsed = platform::url::parse(text);
    if (!parsed || !parsed->isWeb()) return std::nullopt;
    return std::string(text);
}

http::Request OneDriveAPI::pageRequest(const std::string& url) {
    http::Request r;
    r.method = "GET";
    r.url = url;
    r.timeout = kRequestTimeout;
    return r;
}

http::Request OneDriveAPI::bodyRequest(const char* method, const std::string& url, const char* type,
                                       const std::string& body) {
    http::Request r = pageRequest(url);
    r.method = method;
    r.setHeader("Content-Type", type);
    r.body = body;
    return r;
}

// --- the send loop ---

http::Response OneDriveAPI::send(const std::function<http::Request()>& build, const std::set<int>& accept,
                                 bool follow, bool auth) const {
    int attempt = 0;
    double backoff = 1;
    bool renewed = false;
    for (;;) {
        http::Request request = build();
        request.followRedirects = follow;
        if (auth) request.setHeader("Authorization", "Bearer " + token_());

        http::Response reply;
        try {
            reply = session_->send(request);
        } catch (const http::TransportError& e) {
            // A request Graph took and never answered has cost a whole idle
            // time-out: repeating it would only add more of them.
            if (attempt <= 1 && e.code != http::timedOut) {
                platform::sleepFor(backoff);
                backoff *= 2;
                ++attempt;
                continue;
            }
            throw StorageFailure(Kind::unreachable, 0, "URLError" + std::to_string(e.code));
        }

        int status = reply.status;
        if (status <= 0) throw StorageFailure(Kind::unreachable, 0);
        if ((status >= 200 && status <= 299) || accept.count(status)) return reply;

        if (status == 401 && auth && !renewed) {
            if (refused_) refused_();
            if (attempt == kAttempts - 1) throw StorageFailure(Kind::throttled, 429, "gaveUp");
            renewed = true;
            ++attempt;
            continue;
        }
        if ((status == 429 || status >= 500) && attempt != kAttempts - 1) {
            double wait = backoff;
            if (auto header = reply.header("Retry-After"))
                if (auto seconds = retryAfterSeconds(*header)) wait = std::min(*seconds, kRetryAfterCeiling);
            platform::sleepFor(wait);
            backoff *= 2;
            ++attempt;
            continue;
        }
        throw failure(status, reply.body);
    }
}

std::string OneDriveAPI::graphLink(std::string_view text, const char* unusable) const {
    auto link = usableAddress(text);
    if (!link) throw StorageFailure(Kind::other, 0, unusable);
    // Only Graph itself gets the token.
    if (!platform::url::sameOrigin(*link, base_)) throw badReply();
    return *link;
}

OneDriveAPI::WalkEnd OneDriveAPI::walkPages(const std::string& first, const std::function<bool(Page&)>& take,
                                            const char* unusable, bool goneEnds) const {
    std::set<std::string> followed;
    std::string link = graphLink(first, unusable);
    for (;;) {
        if (!followed.insert(link).second) throw badReply();
        auto reply = send([&] { return pageRequest(link); }, goneEnds ? std::set<int>{410} : std::set<int>{}, true,
                          true);
        if (reply.status == 410) return WalkEnd::gone;
        auto page = decodeReply<Page>(reply.body);
        if (take(page)) return WalkEnd::taken;
        if (!page.next) return WalkEnd::lastPage;
        link = graphLink(*page.next, unusable);
    }
}

OneDriveAPI::DriveItem OneDriveAPI::getItem(const std::string& url) const {
    auto reply = send([&] { return pageRequest(url); }, {}, true, true);
    return decodeReply<DriveItem>(reply.body);
}

// --- failures ---

void OneDriveAPI::checkName(const std::string& name) {
    if (!platform::text::isValidUTF8(name)) throw StorageFailure(Kind::nameNotAllowed, 0, "badName");
}

std::optional<std::string> OneDriveAPI::errorCode(const json::Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto error = j.find("error");
    if (error == j.end() || !error->is_object()) return std::nullopt;
    auto code = error->find("code");
    if (code == error->end() || !code->is_string()) return std::nullopt;
    return code->get<std::string>();
}

StorageFailure OneDriveAPI::failure(int status, std::string_view body) {
    std::optional<std::string> code;
    if (auto parsed = json::parse(body); parsed && parsed->is_object()) code = errorCode(*parsed);
    if (code && !isReasonWord(*code)) code.reset();

    Kind kind;
    if (status == 400) {
        kind = (code == "nameInvalid" || code == "invalidName") ? Kind::nameNotAllowed : Kind::other;
    } else if (status == 401 || status == 403) {
        kind = code == "quotaLimitReached" ? Kind::quota : Kind::unauthorized;
    } else if (status == 404 || status == 410) {
        kind = Kind::notFound;
    } else if (status == 409) {
        kind = Kind::conflict;
    } else if (status == 429) {
        kind = Kind::throttled;
    } else if (status == 507) {
        kind = Kind::quota;
    } else {
        kind = status < 500 ? Kind::other : Kind::unreachable;
    }
    return StorageFailure(kind, status, code);
}

}  // namespace tarrow
