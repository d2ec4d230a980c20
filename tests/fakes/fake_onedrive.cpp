#include "fakes/fake_onedrive.hpp"

#include <algorithm>

#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace tarrow::fakes {

using nlohmann::json;

namespace {

constexpr const char* kItems = R"(/v1\.0/me/drive/items/)";
constexpr const char* kId = R"(([^/:]+))";

bool badName(const std::string& name) {
    return name.empty() || !platform::text::isValidUTF8(name) ||
           name.find_first_of("\"\\*:<>?/|") != std::string::npos || name.back() == '.' || name.back() == ' ' ||
           name.front() == ' ';
}

// The service refuses a path whose escapes do not decode.
bool wellEscaped(const Call& call) {
    for (const auto& capture : call.captures)
        if (!platform::text::percentDecode(capture)) return false;
    return true;
}

// Upload fragments must be multiples of 320 KiB, but for the last one, and
// each request must stay under 60 MiB.
constexpr std::int64_t kFragmentUnit = 327680;
constexpr std::int64_t kFragmentCap = 62914560;

Reply oneDriveError(int status, const std::string& code) {
    return Reply::json(status, {{"error", {{"code", code}, {"message", "fake: " + code}}}});
}

std::string seg(const std::string& s) { return platform::text::percentEncodePathSegment(s); }

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto pos = s.find(sep, start);
        out.push_back(s.substr(start, pos - start));
        if (pos == std::string::npos) return out;
        start = pos + 1;
    }
}

std::optional<std::int64_t> number(const std::string& s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    return std::stoll(s);
}

std::string expiry() { return platform::text::formatISO8601(platform::clock().now() + 3600); }

}  // namespace

Fault FakeOneDrive::graphError(int status, const std::string& code, HeaderList headers) {
    Reply r = oneDriveError(status, code);
    for (auto& h : headers) r.headers.push_back(std::move(h));
    return Fault::answer(std::move(r));
}

FakeOneDrive::FakeOneDrive(ServerOptions options) : server_(options) {
    {
        std::lock_guard g(mutex_);
        Item root;
        root.id = "ROOT!0";
        root.name = "root";
        root.kind = Kind::folder;
        root_ = put(root).id;
        Item app;
        app.id = "APP!1";
        app.parent = root_;
        app.name = "Tarrow";
        app.kind = Kind::folder;
        appFolder_ = put(app).id;
    }
    install();
}

FakeOneDrive::~FakeOneDrive() { server_.stop(); }

// --- state ---

std::string FakeOneDrive::newId() { return "F00D!" + std::to_string(nextId_++); }

void FakeOneDrive::touch(Item& item) {
    item.changed = clock_++;
    item.modified = platform::text::formatISO8601(platform::clock().now(), true);
    if (item.kind == Kind::file) item.cTag = "\"c:{" + item.id + "}," + std::to_string(item.changed) + "\"";
}

FakeOneDrive::Item& FakeOneDrive::put(Item item) {
    if (item.id.empty()) item.id = newId();
    if (item.kind == Kind::file && !item.content) item.content = std::make_shared<const std::string>();
    item.order = order_++;
    touch(item);
    if (item.fileModified.empty()) item.fileModified = item.modified;
    auto& slot = items_[item.id];
    slot = std::move(item);
    return slot;
}

std::string FakeOneDrive::add(const std::string& parent, const std::string& name, Kind kind, std::string id,
                              std::shared_ptr<const std::string> content) {
    std::lock_guard g(mutex_);
    Item it;
    it.id = std::move(id);
    it.parent = parent;
    it.name = name;
    it.kind = kind;
    it.content = std::move(content);
    return put(std::move(it)).id;
}

std::string FakeOneDrive::addFolder(const std::string& parent, const std::string& name, std::string id) {
    return add(parent, name, Kind::folder, std::move(id));
}

std::string FakeOneDrive::addFile(const std::string& parent, const std::string& name, std::string content,
                                  std::string id) {
    return add(parent, name, Kind::file, std::move(id), std::make_shared<const std::string>(std::move(content)));
}

std::string FakeOneDrive::addOther(const std::string& parent, const std::string& name, std::string id) {
    return add(parent, name, Kind::other, std::move(id));
}

void FakeOneDrive::setThumbnail(const std::string& id, std::string bytes) {
    std::lock_guard g(mutex_);
    items_.at(id).thumbnail = std::move(bytes);
}

void FakeOneDrive::remove(const std::string& id) {
    std::lock_guard g(mutex_);
    std::vector<std::string> doomed;
    for (auto& [key, item] : items_)
        if (!item.deleted && (key == id || isUnder(item, id))) doomed.push_back(key);
    for (const auto& key : doomed) {
        auto& item = items_.at(key);
        item.deleted = true;
        touch(item);
    }
}

void FakeOneDrive::move(const std::string& id, const std::string& parent, std::optional<std::string> name) {
    std::lock_guard g(mutex_);
    auto& item = items_.at(id);
    item.parent = parent;
    if (name) item.name = *name;
    touch(item);
}

std::optional<FakeOneDrive::Item> FakeOneDrive::find(const std::string& id) const {
    std::lock_guard g(mutex_);
    auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::optional<FakeOneDrive::Item> FakeOneDrive::childNamed(const std::string& parent, const std::string& name) const {
    std::lock_guard g(mutex_);
    if (auto* item = liveChild(parent, name)) return *item;
    return std::nullopt;
}

std::vector<FakeOneDrive::Item> FakeOneDrive::liveChildren(const std::string& parent) const {
    std::lock_guard g(mutex_);
    std::vector<Item> out;
    for (const auto& [key, item] : items_)
        if (!item.deleted && item.parent == parent) out.push_back(item);
    std::sort(out.begin(), out.end(), [](const Item& a, const Item& b) { return a.order < b.order; });
    return out;
}

std::string FakeOneDrive::contentOf(const std::string& id) const {
    std::lock_guard g(mutex_);
    auto& item = items_.at(id);
    return item.content ? *item.content : std::string();
}

bool FakeOneDrive::isUnder(const Item& item, const std::string& ancestor) const {
    std::string at = item.parent;
    for (int depth = 0; depth < 10000 && !at.empty(); ++depth) {
        if (at == ancestor) return true;
        auto it = items_.find(at);
        if (it == items_.end()) return false;
        at = it->second.parent;
    }
    return false;
}

const FakeOneDrive::Item* FakeOneDrive::live(const std::string& id) const {
    auto it = items_.find(id);
    if (it == items_.end() || it->second.deleted) return nullptr;
    return &it->second;
}

const FakeOneDrive::Item* FakeOneDrive::liveChild(const std::string& parent, const std::string& name,
                                                   const std::string& except) const {
    std::string wanted = platform::text::folded(name);
    for (const auto& [key, item] : items_)
        if (!item.deleted && item.parent == parent && key != except && platform::text::folded(item.name) == wanted)
            return &item;
    return nullptr;
}

std::string FakeOneDrive::uniqueName(const std::string& parent, const std::string& name) const {
    if (!liveChild(parent, name)) return name;
    auto [stem, ext] = platform::text::splitExtension(name);
    for (int n = 1;; ++n) {
        std::string candidate = stem + " " + std::to_string(n) + (ext.empty() ? "" : "." + ext);
        if (!liveChild(parent, candidate)) return candidate;
    }
}

// --- switches and observation ---

void FakeOneDrive::setToken(std::string token) {
    std::lock_guard g(mutex_);
    token_ = std::move(token);
}
void FakeOneDrive::setPageSize(int size) {
    std::lock_guard g(mutex_);
    pageSize_ = size;
}
void FakeOneDrive::revokeLinks(int status) {
    std::lock_guard g(mutex_);
    for (const auto& [sig, link] : links_) revoked_.insert(sig);
    revokedStatus_ = status;
}
void FakeOneDrive::setLinkLifetime(double seconds) {
    std::lock_guard g(mutex_);
    linkLifetime_ = seconds;
}
void FakeOneDrive::setIgnoreRange(bool on) {
    std::lock_guard g(mutex_);
    *ignoreRange_ = on;
}
void FakeOneDrive::setShortRanges(bool on) {
    std::lock_guard g(mutex_);
    shortRanges_ = on;
}
void FakeOneDrive::setShiftedRanges(std::int64_t by) {
    std::lock_guard g(mutex_);
    shift_ = by;
}
void FakeOneDrive::expireDeltaTokens() {
    std::lock_guard g(mutex_);
    deltaFloor_ = clock_ - 1;  // every cursor handed out so far
    ++clock_;                  // and none handed out from now on
}
void FakeOneDrive::loseUploadSessions() {
    std::lock_guard g(mutex_);
    sessions_.clear();
}
void FakeOneDrive::setBareFinalUpload(bool on) {
    std::lock_guard g(mutex_);
    bareFinal_ = on;
}
void FakeOneDrive::setRefuseLatestToken(bool on) {
    std::lock_guard g(mutex_);
    refuseLatest_ = on;
}
void FakeOneDrive::setLinkOrigin(std::string root) {
    std::lock_guard g(mutex_);
    linkOrigin_ = std::move(root);
}
void FakeOneDrive::setRepeatingPages(bool on) {
    std::lock_guard g(mutex_);
    repeatingPages_ = on;
}
std::size_t FakeOneDrive::contentAddressRequests() const {
    std::lock_guard g(mutex_);
    return contentRequests_;
}
std::size_t FakeOneDrive::downloadRequests() const {
    std::lock_guard g(mutex_);
    return downloads_;
}
std::vector<json> FakeOneDrive::sessionRequests() const {
    std::lock_guard g(mutex_);
    return sessionBodies_;
}
std::vector<std::string> FakeOneDrive::chunkRanges() const {
    std::lock_guard g(mutex_);
    return chunkRanges_;
}

std::vector<RecordedRequest> FakeOneDrive::requestsWithoutBearer() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
        auto auth = r.header("Authorization");
        if (r.path.rfind("/v1.0/", 0) == 0 && (!auth || auth->rfind("Bearer ", 0) != 0 || auth->size() <= 7))
            out.push_back(std::move(r));
    }
    return out;
}

std::vector<RecordedRequest> FakeOneDrive::leakedBearers() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests())
        if (r.path.rfind("/v1.0/", 0) != 0 && r.hasHeader("Authorization")) out.push_back(std::move(r));
    return out;
}

// --- answers ---

bool FakeOneDrive::authorised(const RecordedRequest& r) const {
    auto auth = r.header("Authorization");
    if (!auth || auth->rfind("Bearer ", 0) != 0 || auth->size() <= 7) return false;
    std::lock_guard g(mutex_);
    return !token_ || auth->substr(7) == *token_;
}

Reply FakeOneDrive::unauthorised() const { return oneDriveError(401, "InvalidAuthenticationToken"); }

std::string FakeOneDrive::signedLink(const std::string& id) {
    std::string sig = "s" + std::to_string(nextSig_++);
    links_[sig] = Link{platform::clock().now(), id, items_.at(id).content};
    return server_.url("/dl/" + seg(id) + "?sig=" + sig);
}

std::string FakeOneDrive::pageLink(const std::string& rawTarget) const {
    return linkOrigin_.empty() ? server_.url(rawTarget) : linkOrigin_ + rawTarget;
}

std::int64_t FakeOneDrive::sizeOf(const Item& item) const {
    if (item.kind == Kind::file) return item.content ? static_cast<std::int64_t>(item.content->size()) : 0;
    std::int64_t total = 0;
    for (const auto& [key, child] : items_)
        if (!child.deleted && child.parent == item.id) total += sizeOf(child);
    return total;
}

json FakeOneDrive::toJson(const Item& item, const RecordedRequest& r, bool withDownload) {
    json j;
    j["id"] = item.id;
    j["name"] = item.name;
    j["size"] = sizeOf(item);
    j["createdDateTime"] = item.created;
    j["lastModifiedDateTime"] = item.modified;
    j["cTag"] = item.kind == Kind::file ? item.cTag : "\"c:{" + item.id + "},0\"";
    j["eTag"] = "\"{" + item.id + "}," + std::to_string(item.changed) + "\"";
    j["webUrl"] = server_.url("/web/" + seg(item.id));
    if (!item.parent.empty()) j["parentReference"] = {{"driveId", "fakedrive"}, {"id", item.parent}};
    if (item.kind == Kind::file) j["file"] = {{"mimeType", "application/octet-stream"}};
    if (item.kind == Kind::folder) {
        int count = 0;
        for (const auto& [key, child] : items_)
            if (!child.deleted && child.parent == item.id) ++count;
        j["folder"] = {{"childCount", count}};
    }
    if (item.kind == Kind::other) j["package"] = {{"type", "oneNote"}};
    if (item.deleted) j["deleted"] = {{"state", "deleted"}};
    j["fileSystemInfo"] = {{"createdDateTime", item.created}, {"lastModifiedDateTime", item.fileModified}};
    auto select = r.queryParam("$select");
    if (withDownload && !select && item.kind == Kind::file && !item.deleted)
        j["@microsoft.graph.downloadUrl"] = signedLink(item.id);
    if (select) {
        json cut = json::object();
        for (const auto& key : split(*select, ','))
            if (j.contains(key)) cut[key] = j[key];
        return cut;
    }
    return j;
}

Reply FakeOneDrive::storeFile(const std::optional<std::string>& replacing, const std::string& parent,
                              const std::string& name, const std::string& conflict, std::string bytes,
                              const std::optional<std::string>& modified, const RecordedRequest& r) {
    std::lock_guard g(mutex_);
    auto content = std::make_shared<const std::string>(std::move(bytes));
    if (replacing) {
        auto it = items_.find(*replacing);
        if (it == items_.end() || it->second.deleted) return oneDriveError(404, "itemNotFound");
        if (it->second.kind != Kind::file) return oneDriveError(409, "nameAlreadyExists");
        it->second.content = content;
        touch(it->second);
        it->second.fileModified = modified.value_or(it->second.modified);
        return Reply::json(200, toJson(it->second, r, false));
    }
    if (badName(name)) return oneDriveError(400, "invalidName");
    auto* folder = live(parent);
    if (!folder || folder->kind != Kind::folder) return oneDriveError(404, "itemNotFound");
    std::string finalName = name;
    if (auto* existing = liveChild(parent, name)) {
        if (conflict == "replace" && existing->kind == Kind::file) {
            auto& target = items_.at(existing->id);
            target.content = content;
            touch(target);
            target.fileModified = modified.value_or(target.modified);
            return Reply::json(200, toJson(target, r, false));
        }
        if (conflict != "rename") return oneDriveError(409, "nameAlreadyExists");
        finalName = uniqueName(parent, name);
    }
    Item it;
    it.parent = parent;
    it.name = finalName;
    it.kind = Kind::file;
    it.content = content;
    it.fileModified = modified.value_or("");
    auto& stored = put(std::move(it));
    return Reply::json(201, toJson(stored, r, false));
}

Reply FakeOneDrive::listChildren(const std::string& id, const RecordedRequest& r) {
    std::lock_guard g(mutex_);
    auto* folder = live(id);
    if (!folder) return oneDriveError(404, "itemNotFound");
    std::vector<const Item*> kids;
    for (const auto& [key, item] : items_)
        if (!item.deleted && item.parent == id) kids.push_back(&item);
    std::sort(kids.begin(), kids.end(), [](const Item* a, const Item* b) { return a->order < b->order; });
    std::size_t top = static_cast<std::size_t>(pageSize_);
    if (auto t = r.queryParam("$top"); t && number(*t) && *number(*t) > 0)
        top = std::min<std::size_t>(top, static_cast<std::size_t>(*number(*t)));
    std::size_t skip = 0;
    if (auto s = r.queryParam("$skiptoken"); s && number(*s)) skip = static_cast<std::size_t>(*number(*s));
    json value = json::array();
    for (std::size_t i = skip; i < kids.size() && i < skip + top; ++i) value.push_back(toJson(*kids[i], r, true));
    json page = {{"value", value}};
    if (repeatingPages_) {
        page["@odata.nextLink"] = pageLink(r.target);
    } else if (skip + top < kids.size()) {
        std::string query;
        for (const auto& part : split(r.query, '&'))
            if (!part.empty() && part.rfind("$skiptoken=", 0) != 0) query += part + "&";
        page["@odata.nextLink"] = pageLink(r.path + "?" + query + "$skiptoken=" + std::to_string(skip + top));
    }
    return Reply::json(200, page);
}

Reply FakeOneDrive::delta(const std::string& id, const RecordedRequest& r) {
    std::lock_guard g(mutex_);
    auto* folder = live(id);
    if (!folder) return oneDriveError(404, "itemNotFound");
    std::string link = pageLink("/v1.0/me/drive/items/" + seg(id) + "/delta");
    auto token = r.queryParam("token");
    if (token && *token == "latest") {
        if (refuseLatest_) return oneDriveError(400, "invalidRequest");
        return Reply::json(200, {{"value", json::array()},
                                 {"@odata.deltaLink", link + "?token=" + std::to_string(clock_ - 1)}});
    }
    std::uint64_t since = 0;
    if (token) {
        auto n = number(*token);
        if (!n) return oneDriveError(400, "invalidRequest");
        since = static_cast<std::uint64_t>(*n);
        if (deltaFloor_ && since <= *deltaFloor_) return oneDriveError(410, "resyncRequired");
    }
    std::vector<const Item*> changed;
    for (const auto& [key, item] : items_) {
        if (item.changed <= since) continue;
        if (!token && item.deleted) continue;  // a full walk shows what is there
        if (key == id || isUnder(item, id)) changed.push_back(&item);
    }
    std::sort(changed.begin(), changed.end(), [](const Item* a, const Item* b) { return a->changed < b->changed; });
    std::size_t skip = 0;
    if (auto s = r.queryParam("skip"); s && number(*s)) skip = static_cast<std::size_t>(*number(*s));
    std::size_t top = static_cast<std::size_t>(pageSize_);
    json value = json::array();
    for (std::size_t i = skip; i < changed.size() && i < skip + top; ++i)
        value.push_back(toJson(*changed[i], r, false));
    json page = {{"value", value}};
    if (repeatingPages_)
        page["@odata.nextLink"] = pageLink(r.target);
    else if (skip + top < changed.size())
        page["@odata.nextLink"] =
            link + "?" + (token ? "token=" + std::to_string(since) + "&" : "") + "skip=" + std::to_string(skip + top);
    else
        page["@odata.deltaLink"] = link + "?token=" + std::to_string(clock_ - 1);
    return Reply::json(200, page);
}

Reply FakeOneDrive::download(const std::string& id, const RecordedRequest& r) {
    std::unique_lock g(mutex_);
    ++downloads_;
    auto sig = r.queryParam("sig");
    auto issued = sig ? links_.find(*sig) : links_.end();
    if (issued == links_.end() || issued->second.id != id) return Reply::text(403, "bad signature");
    if (revoked_.count(*sig)) return Reply::text(revokedStatus_, "address revoked");
    if (!(platform::clock().now() - issued->second.issued < linkLifetime_)) return Reply::text(403, "address expired");
    auto* item = live(id);
    if (!item || item->kind != Kind::file) return Reply::text(404, "gone");
    Blob blob(issued->second.content);
    blob.setIgnoreRange(*ignoreRange_);
    bool shortRanges = shortRanges_;
    std::int64_t shift = shift_;
    g.unlock();
    Reply reply = blob.answer(r);
    if (shift != 0 && reply.status == 206 &&
        reply.sharedOffset + reply.sharedLength + static_cast<std::uint64_t>(shift) <= blob.size()) {
        reply.sharedOffset += static_cast<std::uint64_t>(shift);
        for (auto& [name, value] : reply.headers)
            if (name == "Content-Range")
                value = "bytes " + std::to_string(reply.sharedOffset) + "-" +
                        std::to_string(reply.sharedOffset + reply.sharedLength - 1) + "/" +
                        std::to_string(blob.size());
    }
    if (shortRanges && reply.status == 206 && reply.sharedLength > 0) {
        reply.sharedLength -= 1;
        for (auto& [name, value] : reply.headers)
            if (name == "Content-Range")
                value = "bytes " + std::to_string(reply.sharedOffset) + "-" +
                        std::to_string(reply.sharedOffset + reply.sharedLength - 1) + "/" +
                        std::to_string(blob.size());
    }
    return reply;
}

Reply FakeOneDrive::chunk(const std::string& sid, const RecordedRequest& r) {
    std::optional<std::string> replacing;
    std::string parent, name, conflict, bytes;
    std::optional<std::string> modified;
    {
        std::lock_guard g(mutex_);
        auto it = sessions_.find(sid);
        if (it == sessions_.end()) return oneDriveError(404, "itemNotFound");
        auto& s = it->second;
        // The upload host takes no token; one that comes may be refused.
        if (r.hasHeader("Authorization")) return oneDriveError(401, "unauthenticated");
        if (r.method == "GET")
            return Reply::json(200, {{"expirationDateTime", expiry()},
                                     {"nextExpectedRanges", {std::to_string(s.received.size()) + "-"}}});
        if (r.method == "DELETE") {
            sessions_.erase(it);
            return Reply::empty(204);
        }
        if (r.method != "PUT") return oneDriveError(405, "invalidRequest");
        auto header = r.header("Content-Range");
        chunkRanges_.push_back(header.value_or(""));
        // "bytes a-b/total"
        if (!header || header->rfind("bytes ", 0) != 0) return oneDriveError(400, "invalidRange");
        auto slash = header->find('/');
        auto dash = header->find('-');
        if (slash == std::string::npos || dash == std::string::npos || dash > slash) return oneDriveError(400, "invalidRange");
        auto first = number(header->substr(6, dash - 6));
        auto last = number(header->substr(dash + 1, slash - dash - 1));
        auto total = number(header->substr(slash + 1));
        if (!first || !last || !total || *last < *first || *last >= *total) return oneDriveError(400, "invalidRange");
        const auto length = static_cast<std::int64_t>(r.body.size());
        if (length != *last - *first + 1) return oneDriveError(400, "invalidRange");
        if (length >= kFragmentCap || (*last + 1 != *total && length % kFragmentUnit != 0))
            return oneDriveError(400, "invalidRange");
        if (s.total >= 0 && s.total != *total) return oneDriveError(400, "invalidRange");
        if (*first != static_cast<std::int64_t>(s.received.size())) return oneDriveError(416, "invalidRange");
        s.total = *total;
        s.received += r.body;
        if (static_cast<std::int64_t>(s.received.size()) < s.total)
            return Reply::json(202, {{"expirationDateTime", expiry()},
                                     {"nextExpectedRanges", {std::to_string(s.received.size()) + "-"}}});
        replacing = s.replacing;
        parent = s.parent;
        name = s.name;
        conflict = s.conflict;
        bytes = std::move(s.received);
        modified = s.lastModified;
        sessions_.erase(it);
    }
    Reply reply = storeFile(replacing, parent, name, conflict, std::move(bytes), modified, r);
    std::lock_guard g(mutex_);
    if (bareFinal_ && reply.status < 300) {
        auto j = json::parse(reply.body);
        return Reply::json(reply.status, {{"id", j["id"]}, {"name", j["name"]}});
    }
    return reply;
}

// --- routes ---

void FakeOneDrive::install() {
    auto graph = [this](Handler h) {
        return [this, h = std::move(h)](const Call& call) {
            if (!authorised(call.request)) return unauthorised();
            if (!wellEscaped(call)) return oneDriveError(400, "invalidRequest");
            return h(call);
        };
    };
    const std::string items = kItems;
    const std::string id = kId;

    server_.route("GET", R"(/v1\.0/me/drive/special/approot)", graph([this](const Call& c) {
                      std::lock_guard g(mutex_);
                      return Reply::json(200, toJson(items_.at(appFolder_), c.request, false));
                  }));

    // Addressing by parent and name.
    server_.route("*", items + id + ":/([^/:]*):(/content|/createUploadSession)?", graph([this](const Call& c) {
                      std::string parent = percentDecode(c.captures[0]);
                      std::string name = percentDecode(c.captures[1]);
                      const std::string& suffix = c.captures[2];
                      const auto& r = c.request;
                      if (suffix.empty() && r.method == "GET") {
                          std::lock_guard g(mutex_);
                          if (!live(parent)) return oneDriveError(404, "itemNotFound");
                          auto* child = liveChild(parent, name);
                          if (!child) return oneDriveError(404, "itemNotFound");
                          return Reply::json(200, toJson(*child, r, true));
                      }
                      if (suffix == "/content" && r.method == "PUT")
                          return storeFile(std::nullopt, parent, name,
                                           r.queryParam("@microsoft.graph.conflictBehavior").value_or("replace"),
                                           r.body, std::nullopt, r);
                      if (suffix == "/createUploadSession" && r.method == "POST") {
                          auto body = r.jsonBody();
                          UploadSession s;
                          s.parent = parent;
                          s.name = name;
                          s.conflict = "replace";
                          if (body.is_object() && body.contains("item") && body["item"].is_object()) {
                              auto& item = body["item"];
                              if (item.contains("@microsoft.graph.conflictBehavior"))
                                  s.conflict = item["@microsoft.graph.conflictBehavior"].get<std::string>();
                              if (item.contains("fileSystemInfo"))
                                  s.lastModified = item["fileSystemInfo"]["lastModifiedDateTime"].get<std::string>();
                          }
                          if (badName(name)) return oneDriveError(400, "invalidName");
                          std::lock_guard g(mutex_);
                          sessionBodies_.push_back(body);
                          if (!live(parent)) return oneDriveError(404, "itemNotFound");
                          std::string sid = "up" + std::to_string(nextSession_++);
                          sessions_[sid] = s;
                          return Reply::json(200, {{"uploadUrl", server_.url("/upload/" + sid + "?tempauth=x")},
                                                   {"expirationDateTime", expiry()}});
                      }
                      return oneDriveError(405, "invalidRequest");
                  }));

    server_.route("*", items + id + "/children", graph([this](const Call& c) {
                      std::string parent = percentDecode(c.captures[0]);
                      const auto& r = c.request;
                      if (r.method == "GET") return listChildren(parent, r);
                      if (r.method != "POST") return oneDriveError(405, "invalidRequest");
                      auto body = r.jsonBody();
                      if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
                          return oneDriveError(400, "invalidRequest");
                      std::string name = body["name"];
                      std::string conflict = "fail";
                      if (body.contains("@microsoft.graph.conflictBehavior"))
                          conflict = body["@microsoft.graph.conflictBehavior"].get<std::string>();
                      if (badName(name)) return oneDriveError(400, "invalidName");
                      std::lock_guard g(mutex_);
                      auto* folder = live(parent);
                      if (!folder || folder->kind != Kind::folder) return oneDriveError(404, "itemNotFound");
                      if (liveChild(parent, name)) {
                          if (conflict == "rename") name = uniqueName(parent, name);
                          else return oneDriveError(409, "nameAlreadyExists");
                      }
                      Item it;
                      it.parent = parent;
                      it.name = name;
                      it.kind = Kind::folder;
                      return Reply::json(201, toJson(put(std::move(it)), r, false));
                  }));

    server_.route("GET", items + id + "/thumbnails/0/([^/]+)/content", graph([this](const Call& c) {
                      std::lock_guard g(mutex_);
                      auto* item = live(percentDecode(c.captures[0]));
                      if (!item || !item->thumbnail) return oneDriveError(404, "itemNotFound");
                      return Reply::empty(302).withHeader(
                          "Location", server_.url("/thumbs/" + seg(item->id) + "/" + c.captures[1]));
                  }));

    server_.route("*", items + id + "/content", graph([this](const Call& c) {
                      std::string target = percentDecode(c.captures[0]);
                      const auto& r = c.request;
                      if (r.method == "PUT") return storeFile(target, "", "", "replace", r.body, std::nullopt, r);
                      if (r.method != "GET") return oneDriveError(405, "invalidRequest");
                      std::lock_guard g(mutex_);
                      ++contentRequests_;
                      auto* item = live(target);
                      if (!item) return oneDriveError(404, "itemNotFound");
                      if (item->kind != Kind::file) return oneDriveError(400, "invalidRequest");
                      return Reply::empty(302).withHeader("Location", signedLink(target));
                  }));

    server_.route("POST", items + id + "/createUploadSession", graph([this](const Call& c) {
                      std::string target = percentDecode(c.captures[0]);
                      auto body = c.request.jsonBody();
                      UploadSession s;
                      s.replacing = target;
                      s.conflict = "replace";
                      if (body.is_object() && body.contains("item") && body["item"].is_object() &&
                          body["item"].contains("fileSystemInfo"))
                          s.lastModified = body["item"]["fileSystemInfo"]["lastModifiedDateTime"].get<std::string>();
                      std::lock_guard g(mutex_);
                      sessionBodies_.push_back(body);
                      if (!live(target)) return oneDriveError(404, "itemNotFound");
                      std::string sid = "up" + std::to_string(nextSession_++);
                      sessions_[sid] = s;
                      return Reply::json(200, {{"uploadUrl", server_.url("/upload/" + sid + "?tempauth=x")},
                                               {"expirationDateTime", expiry()}});
                  }));

    server_.route("GET", items + id + "/delta",
                  graph([this](const Call& c) { return delta(percentDecode(c.captures[0]), c.request); }));

    server_.route("*", items + id, graph([this](const Call& c) {
                      std::string target = percentDecode(c.captures[0]);
                      const auto& r = c.request;
                      std::lock_guard g(mutex_);
                      auto it = items_.find(target);
                      bool exists = it != items_.end() && !it->second.deleted;
                      if (r.method == "GET") {
                          if (!exists) return oneDriveError(404, "itemNotFound");
                          return Reply::json(200, toJson(it->second, r, true));
                      }
                      if (r.method == "DELETE") {
                          if (!exists) return oneDriveError(404, "itemNotFound");
                          std::vector<std::string> doomed;
                          for (auto& [key, item] : items_)
                              if (!item.deleted && (key == target || isUnder(item, target))) doomed.push_back(key);
                          for (const auto& key : doomed) {
                              items_.at(key).deleted = true;
                              touch(items_.at(key));
                          }
                          return Reply::empty(204);
                      }
                      if (r.method != "PATCH") return oneDriveError(405, "invalidRequest");
                      if (!exists) return oneDriveError(404, "itemNotFound");
                      auto body = r.jsonBody();
                      if (!body.is_object()) return oneDriveError(400, "invalidRequest");
                      Item& item = it->second;
                      std::string parent = item.parent;
                      std::string name = item.name;
                      if (body.contains("parentReference")) {
                          auto& ref = body["parentReference"];
                          if (!ref.is_object() || !ref.contains("id") || !ref["id"].is_string())
                              return oneDriveError(400, "invalidRequest");
                          parent = ref["id"];
                          auto* folder = live(parent);
                          if (!folder || folder->kind != Kind::folder) return oneDriveError(404, "itemNotFound");
                          if (parent == target || isUnder(*folder, target)) return oneDriveError(400, "invalidRequest");
                      }
                      if (body.contains("name")) {
                          if (!body["name"].is_string()) return oneDriveError(400, "invalidRequest");
                          name = body["name"];
                          if (badName(name)) return oneDriveError(400, "invalidName");
                      }
                      if (liveChild(parent, name, target)) {
                          std::string conflict = "fail";
                          if (body.contains("@microsoft.graph.conflictBehavior"))
                              conflict = body["@microsoft.graph.conflictBehavior"].get<std::string>();
                          if (conflict != "rename") return oneDriveError(409, "nameAlreadyExists");
                          name = uniqueName(parent, name);
                      }
                      item.parent = parent;
                      item.name = name;
                      touch(item);
                      return Reply::json(200, toJson(item, r, false));
                  }));

    server_.route("GET", R"(/dl/([^/]+))",
                  [this](const Call& c) { return download(percentDecode(c.captures[0]), c.request); });
    server_.route("*", R"(/upload/([^/]+))", [this](const Call& c) {
        if (!wellEscaped(c)) return oneDriveError(400, "invalidRequest");
        return chunk(percentDecode(c.captures[0]), c.request);
    });
    server_.route("GET", R"(/thumbs/([^/]+)/([^/]+))", [this](const Call& c) {
        std::lock_guard g(mutex_);
        auto* item = live(percentDecode(c.captures[0]));
        if (!item || !item->thumbnail) return Reply::text(404, "no image");
        return Reply::text(200, *item->thumbnail, "image/jpeg");
    });
}

}  // namespace tarrow::fakes
