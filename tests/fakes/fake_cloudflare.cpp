#include "fakes/fake_cloudflare.hpp"

#include <chrono>
#include <charconv>
#include <functional>
#include <regex>

namespace tarrow::fakes {

using nlohmann::json;

namespace {

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::int64_t> parseInt(std::string_view s) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

Reply cloudflareError(int status, const std::string& word) { return Reply::json(status, {{"error", word}}); }

const std::string* stringField(const json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

std::string etagOf(std::int64_t n, const std::string& bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "e%lld-%zx", static_cast<long long>(n), std::hash<std::string>{}(bytes));
    return buf;
}

}  // namespace

FakeCloudflare::FakeCloudflare(ServerOptions options) : server_(options) {
    Item root;
    root.id = "root";
    root.name = "";
    root.isFolder = true;
    root.createdMs = root.modifiedMs = nowMs();
    items_.emplace("root", root);
    installRoutes();
}

FakeCloudflare::~FakeCloudflare() { server_.stop(); }

void FakeCloudflare::setToken(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

std::string FakeCloudflare::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

std::string FakeCloudflare::addFolder(const std::string& parent, const std::string& name, const std::string& id) {
    std::lock_guard lock(mutex_);
    Item item;
    item.id = id.empty() ? newId() : id;
    item.parent = parent;
    item.name = name;
    item.isFolder = true;
    item.createdMs = item.modifiedMs = nowMs();
    items_[item.id] = item;
    touch(parent);
    return item.id;
}

std::string FakeCloudflare::addFile(const std::string& parent, const std::string& name, std::string bytes,
                                    const std::string& id, std::int64_t modifiedMs) {
    std::lock_guard lock(mutex_);
    Item item;
    item.id = id.empty() ? newId() : id;
    item.parent = parent;
    item.name = name;
    item.content = std::make_shared<const std::string>(std::move(bytes));
    item.revision = newRevision();
    item.modifiedMs = modifiedMs;
    item.createdMs = nowMs();
    items_[item.id] = item;
    touch(parent);
    return item.id;
}

std::optional<FakeCloudflare::Item> FakeCloudflare::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> FakeCloudflare::content(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(id);
    if (it == items_.end() || !it->second.content) return std::nullopt;
    return *it->second.content;
}

std::vector<std::string> FakeCloudflare::childIds(const std::string& folder) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, item] : items_)
        if (item.parent == folder && !item.binned && id != "root") out.push_back(id);
    return out;
}

void FakeCloudflare::setIgnoreRange(bool on) {
    std::lock_guard lock(mutex_);
    ignoreRange_ = on;
}

void FakeCloudflare::expireCursors() {
    std::lock_guard lock(mutex_);
    ++epoch_;
}

std::size_t FakeCloudflare::openUploads() const {
    std::lock_guard lock(mutex_);
    return uploads_.size();
}

std::vector<json> FakeCloudflare::jsonBodies(const std::string& method, const std::string& pathPattern) const {
    std::regex pattern(pathPattern);
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& [m, path, body] : jsonLog_)
        if (m == method && std::regex_match(path, pattern)) out.push_back(body);
    return out;
}

// ---- state helpers (mutex_ held) -------------------------------------------

std::string FakeCloudflare::newId() {
    std::string id;
    do id = "f" + std::to_string(++counter_);
    while (items_.count(id));
    return id;
}

std::string FakeCloudflare::newRevision() { return "r" + std::to_string(++counter_); }

bool FakeCloudflare::visible(const std::string& id) const {
    std::string at = id;
    for (int depth = 0; depth < 10000; ++depth) {
        auto it = items_.find(at);
        if (it == items_.end() || it->second.binned) return false;
        if (at == "root") return true;
        at = it->second.parent;
    }
    return false;
}

bool FakeCloudflare::isVisibleFolder(const std::string& id) const {
    auto it = items_.find(id);
    return it != items_.end() && it->second.isFolder && visible(id);
}

bool FakeCloudflare::isUnder(const std::string& id, const std::string& ancestor) const {
    std::string at = id;
    for (int depth = 0; depth < 10000; ++depth) {
        if (at == ancestor) return true;
        auto it = items_.find(at);
        if (it == items_.end() || at == "root") return false;
        at = it->second.parent;
    }
    return false;
}

void FakeCloudflare::touch(const std::string& folder) { changeLog_.emplace_back(++version_, folder); }

void FakeCloudflare::touchTree(const std::string& id) {
    auto it = items_.find(id);
    if (it == items_.end() || !it->second.isFolder) return;
    touch(id);
    for (const auto& [childId, child] : items_)
        if (child.parent == id && childId != id) touchTree(childId);
}

json FakeCloudflare::entry(const Item& item) const {
    json e = {{"n", item.name}, {"m", item.modifiedMs}, {"c", item.createdMs}};
    if (item.isFolder) {
        e["d"] = true;
        e["r"] = nullptr;
        e["k"] = "folder";
    } else {
        e["s"] = item.content ? item.content->size() : 0;
        e["r"] = item.revision;
        e["k"] = "file";
    }
    return e;
}

json FakeCloudflare::single(const Item& item) const {
    json e = entry(item);
    e["id"] = item.id;
    e["parent"] = item.parent.empty() ? json(nullptr) : json(item.parent);
    return e;
}

json FakeCloudflare::listing(const std::string& folder) const {
    json out = json::object();
    for (const auto& [id, item] : items_)
        if (item.parent == folder && !item.binned && id != "root") out[id] = entry(item);
    return out;
}

std::string FakeCloudflare::cursor() const { return "e" + std::to_string(epoch_) + "." + std::to_string(version_); }

// ---- routes ----------------------------------------------------------------

Reply FakeCloudflare::guarded(const Call& call, const std::function<Reply(const Call&)>& handler) {
    {
        std::lock_guard lock(mutex_);
        if (call.request.header("Content-Type") == "application/json")
            jsonLog_.emplace_back(call.request.method, call.request.path, call.request.jsonBody());
        if (call.request.header("Authorization") != "Bearer " + token_) return cloudflareError(401, "badToken");
    }
    return handler(call);
}

void FakeCloudflare::installRoutes() {
    auto on = [this](const char* method, const char* pattern, std::function<Reply(const Call&)> handler) {
        server_.route(method, pattern, [this, handler = std::move(handler)](const Call& call) {
            return guarded(call, handler);
        });
    };
    auto idOf = [](const Call& call, std::size_t i = 0) { return percentDecode(call.captures.at(i)); };

    on("GET", R"(/v1/folder/([^/]+))", [this, idOf](const Call& call) {
        std::lock_guard lock(mutex_);
        std::string id = idOf(call);
        if (!isVisibleFolder(id)) return cloudflareError(404, "notFound");
        return Reply::json(200, {{"items", listing(id)}});
    });

    on("POST", R"(/v1/folder)", [this](const Call& call) {
        json body = call.request.jsonBody();
        const std::string* parent = stringField(body, "parent");
        const std::string* name = stringField(body, "name");
        if (!parent || !name || name->empty()) return cloudflareError(400, "badRequest");
        std::lock_guard lock(mutex_);
        if (!isVisibleFolder(*parent)) return cloudflareError(404, "noSuchFolder");
        Item item;
        item.id = newId();
        item.parent = *parent;
        item.name = *name;
        item.isFolder = true;
        item.createdMs = item.modifiedMs = nowMs();
        items_[item.id] = item;
        touch(*parent);
        return Reply::json(200, single(item));
    });

    on("GET", R"(/v1/item/([^/]+))", [this, idOf](const Call& call) {
        std::lock_guard lock(mutex_);
        std::string id = idOf(call);
        if (!visible(id)) return cloudflareError(404, "notFound");
        return Reply::json(200, single(items_.at(id)));
    });

    on("PATCH", R"(/v1/item/([^/]+))", [this, idOf](const Call& call) {
        json body = call.request.jsonBody();
        const std::string* from = stringField(body, "from");
        const std::string* name = stringField(body, "name");
        const std::string* to = stringField(body, "to");
        if (!from || (name && name->empty())) return cloudflareError(400, "badRequest");
        std::lock_guard lock(mutex_);
        std::string id = idOf(call);
        auto it = items_.find(id);
        if (*from == "bin") {
            if (it == items_.end() || !it->second.binned) return cloudflareError(409, "notInBin");
            if (!name || !to) return cloudflareError(400, "badRequest");
            if (!isVisibleFolder(*to)) return cloudflareError(404, "noSuchFolder");
            it->second.binned = false;
            it->second.name = *name;
            it->second.parent = *to;
            touch(*to);
            touchTree(id);
            return Reply::json(200, single(it->second));
        }
        if (id == "root" || !visible(id)) return cloudflareError(404, "notFound");
        if (it->second.parent != *from) return cloudflareError(409, "staleParent");
        if (to) {
            if (!isVisibleFolder(*to)) return cloudflareError(404, "noSuchFolder");
            if (isUnder(*to, id)) return cloudflareError(400, "badMove");
            it->second.parent = *to;
            touch(*to);
        }
        if (name) it->second.name = *name;
        touch(*from);
        return Reply::json(200, single(it->second));
    });

    on("GET", R"(/v1/blob/([^/]+))", [this, idOf](const Call& call) {
        std::lock_guard lock(mutex_);
        std::string id = idOf(call);
        if (!visible(id) || items_.at(id).isFolder) return cloudflareError(404, "notFound");
        Blob blob(items_.at(id).content);
        blob.setIgnoreRange(ignoreRange_);
        return blob.answer(call.request);
    });

    on("PUT", R"(/v1/blob)", [this](const Call& call) {
        auto parent = call.request.queryParam("parent");
        auto name = call.request.queryParam("name");
        auto modified = call.request.queryParam("modified");
        if (!parent || !name || name->empty()) return cloudflareError(400, "badRequest");
        auto ms = modified ? parseInt(*modified) : std::nullopt;
        if (!ms) return cloudflareError(400, "badModified");
        auto bytes = std::make_shared<const std::string>(call.request.body);
        std::lock_guard lock(mutex_);
        if (!isVisibleFolder(*parent)) return cloudflareError(404, "noSuchFolder");
        Item item;
        item.id = newId();
        item.parent = *parent;
        item.name = *name;
        item.content = std::move(bytes);
        item.revision = newRevision();
        item.modifiedMs = *ms;
        item.createdMs = nowMs();
        items_[item.id] = item;
        touch(*parent);
        return Reply::json(200, single(item));
    });

    on("PUT", R"(/v1/blob/([^/]+))", [this, idOf](const Call& call) {
        auto modified = call.request.queryParam("modified");
        auto base = call.request.queryParam("base");
        auto ms = modified ? parseInt(*modified) : std::nullopt;
        if (!ms) return cloudflareError(400, "badModified");
        auto bytes = std::make_shared<const std::string>(call.request.body);
        std::lock_guard lock(mutex_);
        std::string id = idOf(call);
        if (!visible(id) || items_.at(id).isFolder) return cloudflareError(404, "notFound");
        Item& item = items_.at(id);
        if (base && *base != item.revision) return cloudflareError(412, "staleBase");
        item.content = std::move(bytes);
        item.revision = newRevision();
        item.modifiedMs = *ms;
        touch(item.parent);
        return Reply::json(200, single(item));
    });

    on("POST", R"(/v1/trash/([^/]+))", [this, idOf](const Call& call) {
        std::lock_guard lock(mutex_);
        std::string id = idOf(call);
        if (id == "root") return cloudflareError(400, "cannotBinRoot");
        if (!visible(id)) return cloudflareError(404, "notFound");
        Item& item = items_.at(id);
        item.binned = true;
        touch(item.parent);
        touchTree(id);
        return Reply::json(200, json::object());
    });

    on("GET", R"(/v1/cursor)", [this](const Call&) {
        std::lock_guard lock(mutex_);
        return Reply::json(200, {{"cursor", cursor()}});
    });

    on("GET", R"(/v1/changes)", [this](const Call& call) {
        auto since = call.request.queryParam("since");
        std::lock_guard lock(mutex_);
        std::string prefix = "e" + std::to_string(epoch_) + ".";
        std::optional<std::int64_t> from;
        if (since && since->rfind(prefix, 0) == 0) from = parseInt(since->substr(prefix.size()));
        if (!from || *from < 0 || static_cast<std::uint64_t>(*from) > version_) return cloudflareError(410, "expiredCursor");
        std::set<std::string> changed;
        for (const auto& [version, folder] : changeLog_)
            if (version > static_cast<std::uint64_t>(*from)) changed.insert(folder);
        json folders = json::object();
        for (const auto& folder : changed)
            folders[folder] = isVisibleFolder(folder) ? listing(folder) : json(nullptr);
        return Reply::json(200, {{"folders", folders}, {"next", cursor()}});
    });

    on("POST", R"(/v1/upload)", [this](const Call& call) {
        json body = call.request.jsonBody();
        const std::string* parent = stringField(body, "parent");
        const std::string* name = stringField(body, "name");
        const std::string* replacing = stringField(body, "replacing");
        if (!parent || !name || name->empty()) return cloudflareError(400, "badRequest");
        std::lock_guard lock(mutex_);
        if (!isVisibleFolder(*parent)) return cloudflareError(404, "noSuchFolder");
        if (replacing && (!visible(*replacing) || items_.at(*replacing).isFolder)) return cloudflareError(404, "notFound");
        Upload upload;
        upload.id = replacing ? *replacing : newId();
        upload.parent = *parent;
        upload.name = *name;
        if (replacing) upload.replacing = *replacing;
        std::string uploadId = "u" + std::to_string(++counter_) + "/x";  // a slash the client must encode
        uploads_[uploadId] = upload;
        return Reply::json(200, {{"uploadId", uploadId}, {"id", upload.id}});
    });

    on("PUT", R"(/v1/upload/([^/]+)/([0-9]+))", [this, idOf](const Call& call) {
        auto id = call.request.queryParam("id");
        auto n = parseInt(call.captures.at(1));
        if (!n || *n < 1) return cloudflareError(400, "badPart");
        std::string bytes = call.request.body;
        std::lock_guard lock(mutex_);
        auto it = uploads_.find(idOf(call));
        if (it == uploads_.end()) return cloudflareError(404, "noSuchUpload");
        if (!id || *id != it->second.id) return cloudflareError(400, "badUpload");
        std::string etag = etagOf(*n, bytes);
        it->second.parts[*n] = {etag, std::move(bytes)};
        return Reply::json(200, {{"n", *n}, {"etag", etag}});
    });

    on("POST", R"(/v1/upload/([^/]+)/complete)", [this, idOf](const Call& call) {
        json body = call.request.jsonBody();
        const std::string* id = stringField(body, "id");
        const std::string* parent = stringField(body, "parent");
        const std::string* name = stringField(body, "name");
        const std::string* modified = stringField(body, "modified");
        const std::string* base = stringField(body, "base");
        bool replacing = body.is_object() && body.value("replacing", json()) == json(true);
        if (!id || !parent || !name || !modified || !body.contains("parts") || !body["parts"].is_array())
            return cloudflareError(400, "badRequest");
        auto ms = parseInt(*modified);
        if (!ms) return cloudflareError(400, "badModified");
        std::lock_guard lock(mutex_);
        auto it = uploads_.find(idOf(call));
        if (it == uploads_.end()) return cloudflareError(404, "noSuchUpload");
        Upload& upload = it->second;
        if (*id != upload.id || replacing != upload.replacing.has_value()) return cloudflareError(400, "badUpload");
        // Every stored part, listed once, in order, with its etag.
        const json& parts = body["parts"];
        if (parts.size() != upload.parts.size()) return cloudflareError(400, "badParts");
        std::string bytes;
        auto stored = upload.parts.begin();
        for (const json& p : parts) {
            if (!p.is_object() || !p.contains("n") || !p["n"].is_number_integer() || !p.contains("etag") ||
                p["n"].get<std::int64_t>() != stored->first || p["etag"] != stored->second.first)
                return cloudflareError(400, "badParts");
            bytes += stored->second.second;
            ++stored;
        }
        Item item;
        if (replacing) {
            if (!visible(upload.id)) return cloudflareError(404, "notFound");
            Item& existing = items_.at(upload.id);
            if (base && *base != existing.revision) return cloudflareError(412, "staleBase");
            item = existing;
        } else {
            if (!isVisibleFolder(*parent)) return cloudflareError(404, "noSuchFolder");
            item.id = upload.id;
            item.parent = *parent;
            item.name = *name;
            item.createdMs = nowMs();
        }
        item.content = std::make_shared<const std::string>(std::move(bytes));
        item.revision = newRevision();
        item.modifiedMs = *ms;
        items_[item.id] = item;
        touch(item.parent);
        uploads_.erase(it);
        return Reply::json(200, single(item));
    });

    on("DELETE", R"(/v1/upload/([^/]+))", [this, idOf](const Call& call) {
        auto id = call.request.queryParam("id");
        std::lock_guard lock(mutex_);
        auto it = uploads_.find(idOf(call));
        if (it == uploads_.end()) return cloudflareError(404, "noSuchUpload");
        if (!id || *id != it->second.id) return cloudflareError(400, "badUpload");
        uploads_.erase(it);
        return Reply::json(200, json::object());
    });
}

}  // namespace tarrow::fakes
