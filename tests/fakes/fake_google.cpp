#include "fakes/fake_google.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "platform/text.hpp"

namespace tarrow::fakes {

using nlohmann::json;

namespace {

std::optional<std::int64_t> toInt(std::string_view s) {
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

Reply googleError(int code, const std::string& reason, const std::string& status = "") {
    return Reply::text(code, FakeGoogle::errorBody(code, reason, status), "application/json");
}

// The search language as the client writes it: literals in single quotes with
// backslash escapes.
struct QueryReader {
    std::string_view rest;

    bool word(std::string_view w) {
        if (!rest.starts_with(w)) return false;
        rest.remove_prefix(w.size());
        return true;
    }
    std::optional<std::string> literal() {
        if (!word("'")) return std::nullopt;
        std::string out;
        while (!rest.empty()) {
            char c = rest.front();
            rest.remove_prefix(1);
            if (c == '\'') return out;
            if (c == '\\') {
                if (rest.empty()) return std::nullopt;
                c = rest.front();
                rest.remove_prefix(1);
            }
            out += c;
        }
        return std::nullopt;
    }
};

struct Search {
    std::string parent;
    std::optional<std::string> name;
    std::optional<std::string> mimeType;
};

// Two shapes only:
//   name = 'N' and mimeType = 'M' and trashed = false and 'P' in parents
//   'P' in parents and trashed = false
std::optional<Search> parseSearch(std::string_view q) {
    QueryReader r{q};
    Search s;
    if (r.word("name = ")) {
        s.name = r.literal();
        if (!s.name || !r.word(" and mimeType = ")) return std::nullopt;
        s.mimeType = r.literal();
        if (!s.mimeType || !r.word(" and trashed = false and ")) return std::nullopt;
        auto p = r.literal();
        if (!p || !r.word(" in parents") || !r.rest.empty()) return std::nullopt;
        s.parent = *p;
        return s;
    }
    auto p = r.literal();
    if (!p || !r.word(" in parents and trashed = false") || !r.rest.empty()) return std::nullopt;
    s.parent = *p;
    return s;
}

std::string checksum(const std::string& bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return std::string("md5-") + buf;
}

// "a,b" as the service reads addParents and removeParents.
std::vector<std::string> idList(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// The service writes and reads RFC 3339 dates only.
bool isDateText(const nlohmann::json& value) {
    return value.is_string() && platform::text::parseISO8601(value.get<std::string>()).has_value();
}

Reply secondParent() {
    return Reply::text(403, FakeGoogle::errorBody(403, "cannotAddParent"), "application/json");
}

bool hasParent(const FakeGoogle::Item& item, const std::string& parent) {
    return std::find(item.parents.begin(), item.parents.end(), parent) != item.parents.end();
}

}  // namespace

std::string FakeGoogle::errorBody(int code, const std::string& reason, const std::string& status) {
    json err = {{"code", code}, {"message", "fake refusal"}};
    if (!reason.empty())
        err["errors"] = json::array({{{"domain", "global"}, {"reason", reason}, {"message", "fake refusal"}}});
    if (!status.empty()) err["status"] = status;
    return json{{"error", err}}.dump();
}

FakeGoogle::FakeGoogle(ServerOptions options) : server_(options) {
    Item root;
    root.id = "root";
    root.name = "My Drive";
    root.mimeType = kFolderType;
    items_[root.id] = root;

    server_.route("GET", R"(/drive/v3/files)", [this](const Call& c) { return handleFiles(c); });
    server_.route("POST", R"(/drive/v3/files)", [this](const Call& c) { return handleCreate(c); });
    server_.route("GET", R"(/drive/v3/files/([^/]+))", [this](const Call& c) {
        const std::string id = percentDecode(c.captures[0]);
        if (c.request.queryParam("alt") == std::optional<std::string>("media")) return handleMedia(c, id);
        return handleFile(c, id);
    });
    server_.route("PATCH", R"(/drive/v3/files/([^/]+))",
                  [this](const Call& c) { return handlePatch(c, percentDecode(c.captures[0])); });
    server_.route("GET", R"(/drive/v3/changes/startPageToken)", [this](const Call& c) { return handleStartToken(c); });
    server_.route("GET", R"(/drive/v3/changes)", [this](const Call& c) { return handleChanges(c); });
    server_.route("POST", R"(/upload/drive/v3/files)",
                  [this](const Call& c) { return handleStartUpload(c, std::nullopt); });
    server_.route("PATCH", R"(/upload/drive/v3/files/([^/]+))",
                  [this](const Call& c) { return handleStartUpload(c, percentDecode(c.captures[0])); });
    server_.route("GET", R"(/thumbnails/([^/]+))", [this](const Call& c) { return handleThumbnail(c); });
    installUploadRoutes(server_);
}

FakeGoogle::~FakeGoogle() {
    // Handlers use this object: stop serving before members go.
    if (uploadHost_) uploadHost_->stop();
    server_.stop();
}

void FakeGoogle::installUploadRoutes(FakeServer& server) {
    server.route("PUT", R"(/upload/session/([^/]+))",
                 [this](const Call& c) { return handleChunk(c, percentDecode(c.captures[0])); });
}

std::string FakeGoogle::token() const {
    std::lock_guard g(mutex_);
    return token_;
}

void FakeGoogle::rotateToken() {
    std::lock_guard g(mutex_);
    ++rotations_;
    token_ = "token-" + std::to_string(rotations_ + 1);
}

void FakeGoogle::setToken(std::string token) {
    std::lock_guard g(mutex_);
    token_ = std::move(token);
}

int FakeGoogle::rotations() const {
    std::lock_guard g(mutex_);
    return rotations_;
}

std::string FakeGoogle::newIdLocked() {
    std::string id = "f";
    id += std::to_string(nextId_++);
    return id;
}

void FakeGoogle::changedLocked(const std::string& id, bool removed) { changes_.push_back({id, removed}); }

std::string FakeGoogle::addFolder(const std::string& name, const std::string& parent) {
    Item item;
    item.name = name;
    item.mimeType = kFolderType;
    item.parents = {parent};
    return addItem(std::move(item));
}

std::string FakeGoogle::addFile(const std::string& name, const std::string& parent, std::string content,
                                std::string mimeType) {
    Item item;
    item.name = name;
    item.mimeType = std::move(mimeType);
    item.parents = {parent};
    item.content = std::make_shared<const std::string>(std::move(content));
    return addItem(std::move(item));
}

std::string FakeGoogle::addItem(Item item) {
    std::lock_guard g(mutex_);
    if (item.id.empty()) item.id = newIdLocked();
    if (!item.isFolder() && !item.content) item.content = std::make_shared<const std::string>();
    if (!item.isFolder() && item.headRevisionId.empty()) item.headRevisionId = "rev-" + item.id + "-1";
    const std::string id = item.id;
    if (!items_.count(id)) order_.push_back(id);
    items_[id] = std::move(item);
    changedLocked(id);
    return id;
}

std::optional<FakeGoogle::Item> FakeGoogle::item(const std::string& id) const {
    std::lock_guard g(mutex_);
    auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void FakeGoogle::editItem(const std::string& id, const std::function<void(Item&)>& edit) {
    std::lock_guard g(mutex_);
    auto it = items_.find(id);
    if (it == items_.end()) return;
    edit(it->second);
    changedLocked(id);
}

void FakeGoogle::removeItem(const std::string& id) {
    std::lock_guard g(mutex_);
    if (items_.erase(id)) {
        order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
        changedLocked(id, true);
    }
}

std::size_t FakeGoogle::itemCount() const {
    std::lock_guard g(mutex_);
    return items_.size();
}

json FakeGoogle::record(const std::string& id) const {
    std::lock_guard g(mutex_);
    auto it = items_.find(id);
    return it == items_.end() ? json() : recordLocked(it->second);
}

json FakeGoogle::recordLocked(const Item& item) const {
    json r = {{"id", item.id},
              {"name", item.name},
              {"mimeType", item.mimeType},
              {"parents", item.parents},
              {"trashed", item.trashed},
              {"modifiedTime", item.modifiedTime},
              {"createdTime", item.createdTime}};
    if (!item.isFolder()) {
        const std::string& bytes = item.content ? *item.content : std::string();
        r["size"] = std::to_string(bytes.size());
        if (item.withChecksum) {
            if (item.summed != item.content || !item.summed) {
                item.sum = checksum(bytes);
                item.summed = item.content;
            }
            r["md5Checksum"] = item.sum;
        }
        r["headRevisionId"] = item.headRevisionId;
    }
    if (item.thumbnail) r["thumbnailLink"] = server_.baseUrl() + "/thumbnails/" + item.id + "=s220";
    return r;
}

void FakeGoogle::setPageSize(int size) {
    std::lock_guard g(mutex_);
    pageSize_ = std::max(1, size);
}

void FakeGoogle::setIgnoreRange(bool on) {
    std::lock_guard g(mutex_);
    ignoreRange_ = on;
}

void FakeGoogle::setMediaLatency(double seconds) {
    std::lock_guard g(mutex_);
    mediaLatency_ = seconds;
}

void FakeGoogle::setMediaRate(double bytesPerSecond) {
    std::lock_guard g(mutex_);
    mediaRate_ = bytesPerSecond;
}

void FakeGoogle::setUploadOnOtherHost(bool on) {
    std::unique_lock g(mutex_);
    uploadElsewhere_ = on;
    if (on && !uploadHost_) {
        g.unlock();
        auto host = std::make_unique<FakeServer>();
        installUploadRoutes(*host);
        g.lock();
        uploadHost_ = std::move(host);
    }
}

void FakeGoogle::setAcceptLimit(std::int64_t bytes) {
    std::lock_guard g(mutex_);
    acceptLimit_ = bytes;
}

void FakeGoogle::expireUploadSessions() {
    std::lock_guard g(mutex_);
    sessions_.clear();
}

std::size_t FakeGoogle::openUploadSessions() const {
    std::lock_guard g(mutex_);
    std::size_t open = 0;
    for (const auto& [id, s] : sessions_) open += !s.done;
    return open;
}

FakeServer& FakeGoogle::uploadHost() {
    std::lock_guard g(mutex_);
    return uploadElsewhere_ && uploadHost_ ? *uploadHost_ : server_;
}

std::vector<RecordedRequest> FakeGoogle::uploadRequests() const {
    FakeServer* host = nullptr;
    {
        std::lock_guard g(mutex_);
        host = uploadElsewhere_ && uploadHost_ ? uploadHost_.get() : nullptr;
    }
    return host ? host->requests("PUT", R"(/upload/session/.*)")
                : server_.requests("PUT", R"(/upload/session/.*)");
}

void FakeGoogle::expireChangeTokensBefore(std::int64_t token, int status) {
    std::lock_guard g(mutex_);
    expiredBefore_ = token;
    expiredStatus_ = status;
}

void FakeGoogle::addChange(const std::string& fileId, bool removed) {
    std::lock_guard g(mutex_);
    changedLocked(fileId, removed);
}

std::int64_t FakeGoogle::currentChangeToken() const {
    std::lock_guard g(mutex_);
    return static_cast<std::int64_t>(changes_.size());
}

std::optional<Reply> FakeGoogle::refuseToken(const RecordedRequest& request) const {
    std::lock_guard g(mutex_);
    if (request.header("Authorization") == std::optional<std::string>("Bearer " + token_)) return std::nullopt;
    return googleError(401, "authError", "UNAUTHENTICATED");
}

Reply FakeGoogle::handleFiles(const Call& call) {
    if (auto refused = refuseToken(call.request)) return *refused;
    auto q = call.request.queryParam("q");
    auto search = q ? parseSearch(*q) : std::nullopt;
    if (!search) return googleError(400, "invalidQuery");

    std::lock_guard g(mutex_);
    int size = pageSize_;
    if (auto asked = call.request.queryParam("pageSize")) {
        auto n = toInt(*asked);
        if (!n || *n < 1 || *n > 1000) return googleError(400, "invalidParameter");
        size = std::min<int>(size, static_cast<int>(*n));
    }
    std::size_t offset = 0;
    if (auto token = call.request.queryParam("pageToken")) {
        auto n = token->starts_with("o") ? toInt(std::string_view(*token).substr(1)) : std::nullopt;
        if (!n || *n < 0) return googleError(400, "invalidPageToken");
        offset = static_cast<std::size_t>(*n);
    }
    std::vector<const Item*> matches;
    for (const auto& id : order_) {
        const Item& item = items_.at(id);
        if (item.trashed || !hasParent(item, search->parent)) continue;
        if (search->name && item.name != *search->name) continue;
        if (search->mimeType && item.mimeType != *search->mimeType) continue;
        matches.push_back(&item);
    }
    json files = json::array();
    const std::size_t end = std::min(matches.size(), offset + static_cast<std::size_t>(size));
    for (std::size_t i = offset; i < end; ++i) files.push_back(recordLocked(*matches[i]));
    json body = {{"files", files}};
    // Searches without paging get one page; listings are paged.
    if (call.request.queryParam("pageSize") && end < matches.size()) body["nextPageToken"] = "o" + std::to_string(end);
    return Reply::json(200, body);
}

Reply FakeGoogle::handleFile(const Call& call, const std::string& id) {
    if (auto refused = refuseToken(call.request)) return *refused;
    std::lock_guard g(mutex_);
    auto it = items_.find(id);
    if (it == items_.end()) return googleError(404, "notFound");
    return Reply::json(200, recordLocked(it->second));
}

Reply FakeGoogle::handleMedia(const Call& call, const std::string& id) {
    if (auto refused = refuseToken(call.request)) return *refused;
    std::shared_ptr<const std::string> content;
    bool ignore = false;
    double latency = 0;
    double rate = 0;
    {
        std::lock_guard g(mutex_);
        auto it = items_.find(id);
        if (it == items_.end()) return googleError(404, "notFound");
        if (it->second.isFolder() || it->second.mimeType.starts_with("application/vnd.google-apps."))
            return googleError(403, "fileNotDownloadable");
        content = it->second.content;
        ignore = ignoreRange_;
        latency = mediaLatency_;
        rate = mediaRate_;
    }
    if (latency > 0) std::this_thread::sleep_for(std::chrono::duration<double>(latency));
    Blob blob(content);
    blob.setIgnoreRange(ignore);
    Reply reply = blob.answer(call.request);
    if (rate <= 0 || !reply.shared) return reply;
    // Paced: slices on a schedule, like one connection of a slower link.
    auto bytes = reply.shared;
    const std::uint64_t offset = reply.sharedOffset, length = reply.sharedLength;
    reply.shared.reset();
    reply.stream = [bytes, offset, length, rate](const std::function<bool(std::string_view)>& write) {
        constexpr std::uint64_t kSlice = 64 * 1024;
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t sent = 0; sent < length;) {
            const std::uint64_t n = std::min(kSlice, length - sent);
            if (!write(std::string_view(*bytes).substr(offset + sent, n))) return false;
            sent += n;
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(sent / rate)));
        }
        return true;
    };
    return reply;
}

Reply FakeGoogle::handleCreate(const Call& call) {
    if (auto refused = refuseToken(call.request)) return *refused;
    json body = call.request.jsonBody();
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) return googleError(400, "badRequest");
    Item item;
    item.name = body["name"];
    if (body.contains("mimeType") && body["mimeType"].is_string()) item.mimeType = body["mimeType"];
    item.parents = {"root"};
    if (body.contains("parents")) {
        if (!body["parents"].is_array()) return googleError(400, "badRequest");
        item.parents.clear();
        for (const auto& p : body["parents"]) {
            if (!p.is_string()) return googleError(400, "badRequest");
            item.parents.push_back(p);
        }
    }
    // An item lives in exactly one folder.
    if (item.parents.size() > 1) return secondParent();
    std::lock_guard g(mutex_);
    for (const auto& p : item.parents)
        if (!items_.count(p)) return googleError(404, "notFound");
    item.id = newIdLocked();
    if (!item.isFolder()) {
        item.content = std::make_shared<const std::string>();
        item.headRevisionId = "rev-" + item.id + "-1";
    }
    order_.push_back(item.id);
    auto& stored = items_[item.id] = std::move(item);
    changedLocked(stored.id);
    return Reply::json(200, recordLocked(stored));
}

Reply FakeGoogle::handlePatch(const Call& call, const std::string& id) {
    if (auto refused = refuseToken(call.request)) return *refused;
    json body = call.request.jsonBody();
    if (!body.is_object()) return googleError(400, "badRequest");
    std::lock_guard g(mutex_);
    auto it = items_.find(id);
    if (it == items_.end()) return googleError(404, "notFound");
    Item& item = it->second;
    const auto add = idList(call.request.queryParam("addParents").value_or(""));
    const auto remove = idList(call.request.queryParam("removeParents").value_or(""));
    for (const auto& p : add)
        if (!items_.count(p)) return googleError(404, "notFound");
    // Checked before anything changes: a refused request leaves the item as it was.
    std::vector<std::string> parents = item.parents;
    for (const auto& p : remove) parents.erase(std::remove(parents.begin(), parents.end(), p), parents.end());
    for (const auto& p : add)
        if (std::find(parents.begin(), parents.end(), p) == parents.end()) parents.push_back(p);
    if (parents.size() > 1 && parents.size() > item.parents.size()) return secondParent();
    if (body.contains("name") && !body["name"].is_string()) return googleError(400, "badRequest");
    if (body.contains("trashed") && !body["trashed"].is_boolean()) return googleError(400, "badRequest");
    if (body.contains("modifiedTime") && !isDateText(body["modifiedTime"])) return googleError(400, "invalid");
    if (body.contains("name")) item.name = body["name"];
    if (body.contains("trashed")) item.trashed = body["trashed"];
    if (body.contains("modifiedTime")) item.modifiedTime = body["modifiedTime"];
    item.parents = std::move(parents);
    changedLocked(id);
    if (call.request.queryParam("fields") == std::optional<std::string>("id")) return Reply::json(200, {{"id", id}});
    return Reply::json(200, recordLocked(item));
}

Reply FakeGoogle::handleStartUpload(const Call& call, std::optional<std::string> replacing) {
    if (auto refused = refuseToken(call.request)) return *refused;
    if (call.request.queryParam("uploadType") != std::optional<std::string>("resumable"))
        return googleError(400, "badRequest");
    auto length = call.request.header("X-Upload-Content-Length");
    auto size = length ? toInt(*length) : std::nullopt;
    if (!size || *size < 0) return googleError(400, "badRequest");
    json meta = call.request.jsonBody();
    if (!meta.is_object()) return googleError(400, "badRequest");
    if (meta.contains("modifiedTime") && !isDateText(meta["modifiedTime"])) return googleError(400, "invalid");
    if (meta.contains("parents") && (!meta["parents"].is_array() || meta["parents"].size() > 1)) return secondParent();

    std::lock_guard g(mutex_);
    if (replacing && !items_.count(*replacing)) return googleError(404, "notFound");
    UploadSession s;
    s.id = "s" + std::to_string(nextId_++);
    s.replacing = replacing;
    s.metadata = meta;
    s.size = *size;
    const std::string sid = s.id;
    sessions_[sid] = std::move(s);
    const std::string host = uploadElsewhere_ && uploadHost_ ? uploadHost_->baseUrl() : server_.baseUrl();
    return Reply::empty(200).withHeader("Location", host + "/upload/session/" + sid);
}

Reply FakeGoogle::handleChunk(const Call& call, const std::string& sid) {
    std::lock_guard g(mutex_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) return googleError(404, "notFound");
    UploadSession& s = it->second;
    if (s.done) return Reply::json(200, *s.done);

    auto header = call.request.header("Content-Range");
    if (!header || !header->starts_with("bytes ")) return googleError(400, "badContentRange");
    std::string_view value = std::string_view(*header).substr(6);
    auto slash = value.find('/');
    if (slash == std::string_view::npos) return googleError(400, "badContentRange");
    auto total = toInt(value.substr(slash + 1));
    if (!total || *total != s.size) return googleError(400, "badContentRange");
    std::string_view span = value.substr(0, slash);
    const std::string& body = call.request.body;

    if (span == "*") {
        if (!body.empty()) return googleError(400, "badContentRange");
    } else {
        auto dash = span.find('-');
        auto first = dash == std::string_view::npos ? std::nullopt : toInt(span.substr(0, dash));
        auto last = dash == std::string_view::npos ? std::nullopt : toInt(span.substr(dash + 1));
        if (!first || !last || *first < 0 || *last < *first || *last >= s.size) return googleError(400, "badContentRange");
        if (static_cast<std::int64_t>(body.size()) != *last - *first + 1) return googleError(400, "badContentRange");
        if (*first > static_cast<std::int64_t>(s.received.size())) return googleError(400, "badContentRange");
        s.received.resize(static_cast<std::size_t>(*first));
        std::size_t keep = body.size();
        if (acceptLimit_ > 0) keep = std::min<std::size_t>(keep, static_cast<std::size_t>(acceptLimit_));
        s.received.append(body, 0, keep);
    }

    if (static_cast<std::int64_t>(s.received.size()) < s.size) {
        Reply r = Reply::empty(308);
        if (!s.received.empty()) r.withHeader("Range", "bytes=0-" + std::to_string(s.received.size() - 1));
        return r;
    }

    // Complete: store the file.
    Item* target = nullptr;
    if (s.replacing) {
        auto found = items_.find(*s.replacing);
        if (found == items_.end()) return googleError(404, "notFound");
        target = &found->second;
        int revision = 1;
        if (auto dash = target->headRevisionId.rfind('-'); dash != std::string::npos)
            revision = static_cast<int>(toInt(std::string_view(target->headRevisionId).substr(dash + 1)).value_or(1));
        target->headRevisionId = "rev-" + target->id + "-" + std::to_string(revision + 1);
    } else {
        Item item;
        item.id = newIdLocked();
        item.name = s.metadata.value("name", std::string("Untitled"));
        item.parents = {"root"};
        if (s.metadata.contains("parents") && s.metadata["parents"].is_array()) {
            item.parents.clear();
            for (const auto& p : s.metadata["parents"])
                if (p.is_string()) item.parents.push_back(p);
        }
        item.headRevisionId = "rev-" + item.id + "-1";
        order_.push_back(item.id);
        target = &(items_[item.id] = std::move(item));
    }
    target->content = std::make_shared<const std::string>(std::move(s.received));
    if (s.metadata.contains("modifiedTime") && s.metadata["modifiedTime"].is_string())
        target->modifiedTime = s.metadata["modifiedTime"];
    changedLocked(target->id);
    json record = recordLocked(*target);
    s.done = record;
    return Reply::json(200, record);
}

Reply FakeGoogle::handleStartToken(const Call& call) {
    if (auto refused = refuseToken(call.request)) return *refused;
    std::lock_guard g(mutex_);
    return Reply::json(200, {{"startPageToken", std::to_string(changes_.size())}});
}

Reply FakeGoogle::handleChanges(const Call& call) {
    if (auto refused = refuseToken(call.request)) return *refused;
    auto token = call.request.queryParam("pageToken");
    auto start = token ? toInt(*token) : std::nullopt;
    if (!start || *start < 0) return googleError(400, "invalidPageToken");
    std::lock_guard g(mutex_);
    if (*start < expiredBefore_) return googleError(expiredStatus_, "notFound");
    int size = pageSize_;
    if (auto asked = call.request.queryParam("pageSize"); asked && toInt(*asked))
        size = std::min<int>(size, static_cast<int>(std::max<std::int64_t>(1, *toInt(*asked))));
    const auto total = static_cast<std::int64_t>(changes_.size());
    const std::int64_t from = std::min(*start, total);
    const std::int64_t end = std::min(total, from + size);
    json list = json::array();
    for (std::int64_t i = from; i < end; ++i) {
        const auto& entry = changes_[static_cast<std::size_t>(i)];
        json c = {{"fileId", entry.fileId}, {"removed", entry.removed}};
        auto it = items_.find(entry.fileId);
        if (!entry.removed && it != items_.end()) c["file"] = recordLocked(it->second);
        list.push_back(c);
    }
    json body = {{"changes", list}};
    if (end < total) body["nextPageToken"] = std::to_string(end);
    else body["newStartPageToken"] = std::to_string(total);
    return Reply::json(200, body);
}

Reply FakeGoogle::handleThumbnail(const Call& call) {
    const std::string name = percentDecode(call.captures[0]);
    const auto at = name.rfind("=s");
    const std::string id = name.substr(0, at);
    std::lock_guard g(mutex_);
    auto it = items_.find(id);
    if (at == std::string::npos || it == items_.end() || !it->second.thumbnail) return googleError(404, "notFound");
    return Reply::text(200, *it->second.thumbnail, "image/jpeg");
}

}  // namespace tarrow::fakes
