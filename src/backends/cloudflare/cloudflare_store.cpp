#include "backends/cloudflare/cloudflare_store.hpp"

#include "platform/tasks.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace tarrow {

namespace http = platform::http;
namespace json = platform::json;
using Json = json::Json;
using Kind = StorageFailure::Kind;

// ---------------------------------------------------------------------------
// Endpoint

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isDigit(c)) return false;
    return true;
}

bool isLoopbackIPv4(std::string_view host) {
    int octets = 0;
    std::size_t pos = 0;
    while (pos <= host.size()) {
        std::size_t dot = host.find('.', pos);
        std::string_view part = host.substr(pos, dot == std::string_view::npos ? host.size() - pos : dot - pos);
        if (!allDigits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
        if (octets == 0 && part != "127") return false;
        ++octets;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return octets == 4;
}
}  // namespace

std::optional<CloudflareEndpoint> CloudflareEndpoint::parse(std::string_view text) {
    auto parsed = platform::url::parse(text);
    if (!parsed) return std::nullopt;
    return CloudflareEndpoint{std::move(parsed->scheme), std::move(parsed->userinfo), std::move(parsed->host),
                              std::move(parsed->port)};
}

std::string CloudflareEndpoint::origin() const {
    std::string out = scheme + "://";
    if (userinfo) out += *userinfo + "@";
    out += host;
    if (port) out += ":" + *port;
    return out;
}

bool CloudflareEndpoint::keepsTokenPrivate() const {
    if (scheme != "http") return true;
    std::string h = platform::text::toLowerASCII(host);
    return h == "localhost" || h == "[::1]" || isLoopbackIPv4(h);
}

// ---------------------------------------------------------------------------
// Store core

CloudflareStore::CloudflareStore(CloudflareEndpoint endpoint, Token token, Refused refused, http::Client& session,
                                 StorageLimits limits)
    : endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      refused_(std::move(refused)),
      session_(&session),
      limits_(std::move(limits)) {}

StorageLimits CloudflareStore::defaultLimits() {
    StorageLimits l;
    l.maxFileSize = 5'497'558'138'880LL;
    l.refusesName = [](const std::string&) { return false; };
    return l;
}

std::string CloudflareStore::url(const std::string& path, const std::map<std::string, std::string>& query) const {
    std::string out = endpoint_.origin() + "/v1" + path;
    char sep = '?';
    for (const auto& [name, value] : query) {
        out += sep;
        out += platform::text::percentEncodeQueryComponent(name);
        out += '=';
        out += platform::text::percentEncodeQueryComponent(value);
        sep = '&';
    }
    return out;
}

std::string CloudflareStore::encodeId(std::string_view id) { return platform::text::percentEncodeKeeping(id, ""); }

void CloudflareStore::requireSafeEndpoint() const {
    // The bearer token must never cross the network in the clear.
    if (!endpoint_.keepsTokenPrivate()) throw StorageFailure(Kind::other, 0, "insecureEndpoint");
}

void CloudflareStore::requireName(const std::string& name) {
    if (!platform::text::isValidUTF8(name)) throw StorageFailure(Kind::nameNotAllowed, 0, "badName");
}

http::Response CloudflareStore::send(const Build& build, const std::set<int>& accepted) const {
    requireSafeEndpoint();
    double delay = 0.5;
    bool refreshed = false;
    for (int attempt = 0;; ++attempt) {
        http::Request request = build();
        request.setHeader("Authorization", "Bearer " + token_());
        http::Response response;
        try {
            response = session_->send(request);
        } catch (const http::TransportError& e) {
            // A request the endpoint took and never answered has cost a whole
            // idle time-out: repeating it would only add more of them.
            if (attempt < 2 && e.code != http::timedOut) {
                platform::sleepFor(delay);
                delay *= 2;
                continue;
            }
            throw StorageFailure(Kind::unreachable, 0, "URLError" + std::to_string(e.code));
        }
        int status = response.status;
        if ((status >= 200 && status <= 299) || accepted.count(status)) return response;
        if (status == 401 && !refreshed) {
            refused_();
            if (attempt == 4) throw StorageFailure(Kind::unreachable, 0, "gaveUp");
            refreshed = true;
            continue;
        }
        if ((status == 409 || status == 429 || status >= 500) && attempt < 4) {
            platform::sleepFor(delay);
            delay *= 2;
            continue;
        }
        throw failure(status, response.body);
    }
}

StorageFailure CloudflareStore::failure(int status, std::string_view body) {
    Kind kind;
    switch (status) {
        case 401: case 403: kind = Kind::unauthorized; break;
        case 404: case 410: kind = Kind::notFound; break;
        case 409: case 412: kind = Kind::conflict; break;
        case 429: kind = Kind::throttled; break;
        default: kind = status >= 500 ? Kind::unreachable : Kind::other; break;
    }
    std::optional<std::string> reason;
    if (auto parsed = json::parse(body); parsed && parsed->is_object()) {
        std::string word;
        if (json::readString(*parsed, "error", word) && isReasonWord(word)) reason = std::move(word);
    }
    return StorageFailure(kind, status, std::move(reason));
}

// ---------------------------------------------------------------------------
// Request makers; each is called anew for every attempt.

http::Request CloudflareStore::simpleRequest(const std::string& method, const std::string& prefix,
                                             const std::string& id) const {
    http::Request r;
    r.method = method;
    r.url = url(prefix + encodeId(id));
    r.timeout = kRequestTimeout;
    return r;
}

http::Request CloudflareStore::rangeRequest(const std::string& id, std::int64_t lower, std::int64_t upper) const {
    http::Request r = simpleRequest("GET", "/blob/", id);
    r.setHeader("Range", "bytes=" + std::to_string(lower) + "-" + std::to_string(upper - 1));
    // A server that ignores Range sends the whole file: keep only the range.
    r.window = http::BodyWindow{static_cast<std::uint64_t>(lower), static_cast<std::uint64_t>(upper - lower)};
    return r;
}

http::Request CloudflareStore::jsonRequest(const std::string& method, const std::string& path,
                                           const Json& body) const {
    http::Request r;
    r.method = method;
    r.url = url(path);
    r.timeout = kRequestTimeout;
    r.setHeader("Content-Type", "application/json");
    r.body = json::dump(body);
    return r;
}

http::Request CloudflareStore::folderRequest(const std::string& parent, const std::string& name) const {
    return jsonRequest("POST", "/folder", Json{{"parent", parent}, {"name", name}});
}

http::Request CloudflareStore::patchRequest(const std::string& id, const Json& body) const {
    return jsonRequest("PATCH", "/item/" + encodeId(id), body);
}

// ---------------------------------------------------------------------------
// Operations

std::string CloudflareStore::ensureRoot(const std::optional<std::string>&) { return "root"; }

std::vector<RemoteItem> CloudflareStore::children(const std::string& folder) {
    auto response = send([&] { return simpleRequest("GET", "/folder/", folder); });
    return items(decodeReply<Listing>(response.body), folder);
}

RemoteItem CloudflareStore::item(const std::string& id) {
    auto response = send([&] { return simpleRequest("GET", "/item/", id); });
    return decodeItem(response.body);
}

std::string CloudflareStore::read(const std::string& id, ByteRange range) {
    if (range.upper <= range.lower) return std::string();
    auto response = send([&] { return rangeRequest(id, range.lower, range.upper); });
    // Its length alone would let bytes of another window pass for the asked ones.
    if (response.status == 206 && !response.rangeIs(range.lower, range.upper))
        throw StorageFailure(Kind::other, 206, "shortRange");
    // A 200 holds only the range (the request's window); any other success starts at it.
    auto length = static_cast<std::uint64_t>(range.length());
    if (response.body.size() < length) throw StorageFailure(Kind::other, response.status, "shortRange");
    if (response.body.size() == length) return std::move(response.body);
    return response.body.substr(0, length);
}

void CloudflareStore::download(const std::string& id, const std::string& to) {
    requireSafeEndpoint();
    bool refreshed = false;
    for (;;) {
        http::Request request = simpleRequest("GET", "/blob/", id);
        request.setHeader("Authorization", "Bearer " + token_());
        // The client writes beside `to` and replaces it only after a complete
        // 2xx body; anything else leaves `to` as it was and no file behind.
        auto response = session_->download(request, to);
        if (response.status == 401 && !refreshed) {
            refused_();
            refreshed = true;
            continue;
        }
        if (response.status < 200 || response.status > 299) throw failure(response.status, std::string_view());
        return;
    }
}

RemoteItem CloudflareStore::makeFolder(const std::string& name, const std::string& parent) {
    requireName(name);
    auto response = send([&] { return folderRequest(parent, name); });
    return decodeItem(response.body);
}

RemoteItem CloudflareStore::update(const std::string& id, const std::optional<std::string>& name,
                                   const std::optional<std::string>& from, const std::optional<std::string>& to) {
    if (name) requireName(*name);
    Json body = Json::object();
    body["from"] = from.value_or("root");
    if (name) body["name"] = *name;
    if (to) body["to"] = *to;
    auto response = send([&] { return patchRequest(id, body); });
    return decodeItem(response.body);
}

void CloudflareStore::bin(const std::string& id) {
    send([&] { return simpleRequest("POST", "/trash/", id); });
}

void CloudflareStore::unbin(const std::string& id, const std::string& name, const std::string& parent) {
    requireName(name);
    Json body{{"from", "bin"}, {"name", name}, {"to", parent}};
    auto response = send([&] { return patchRequest(id, body); });
    decodeItem(response.body);
}

std::optional<std::string> CloudflareStore::thumbnail(const std::string&, int) { return std::nullopt; }

std::string CloudflareStore::latestCursor() {
    auto response = send([&] {
        http::Request r;
        r.url = url("/cursor");
        r.timeout = kRequestTimeout;
        return r;
    });
    return decodeReply<C>(response.body).cursor;
}

FeedPage CloudflareStore::changes(const std::string& since) {
    auto response = send(
        [&] {
            http::Request r;
            r.url = url("/changes", {{"since", since}});
            r.timeout = kRequestTimeout;
            return r;
        },
        {410});
    if (response.status == 410) return ResetPage{};
    auto page = decodeReply<Changes>(response.body);
    FolderListings folders;
    for (auto& [folder, listing] : page.folders) {
        if (!listing) {
            folders.emplace(folder, std::nullopt);
            continue;
        }
        std::vector<RemoteItem> children;
        children.reserve(listing->size());
        for (const auto& [id, entry] : *listing) children.push_back(remoteItem(entry, id, folder));
        folders.emplace(folder, std::move(children));
    }
    return FoldersPage{std::move(folders), std::move(page.next)};
}

}  // namespace tarrow
