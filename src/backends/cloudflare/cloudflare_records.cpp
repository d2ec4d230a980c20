// Reply records of the endpoint and their conversion to remote items.
#include <string_view>

#include "backends/cloudflare/cloudflare_store.hpp"

namespace tarrow {

namespace json = platform::json;
using Json = json::Json;

bool CloudflareStore::decode(const Json& j, Entry& out) {
    if (!j.is_object()) return false;
    Entry e;
    bool ok = json::readString(j, "n", e.n) && json::readOptBool(j, "d", e.d) && json::readOptInt(j, "s", e.s) &&
              json::readOptString(j, "r", e.r) && json::readOptDouble(j, "m", e.m) &&
              json::readOptDouble(j, "c", e.c) && json::readOptString(j, "id", e.id) &&
              json::readOptString(j, "parent", e.parent);
    if (ok) out = std::move(e);
    return ok;
}

namespace {
bool decodeEntries(const Json& j, std::map<std::string, CloudflareStore::Entry>& out) {
    if (!j.is_object()) return false;
    std::map<std::string, CloudflareStore::Entry> entries;
    for (auto it = j.begin(); it != j.end(); ++it) {
        CloudflareStore::Entry e;
        if (!CloudflareStore::decode(it.value(), e)) return false;
        entries.emplace(it.key(), std::move(e));
    }
    out = std::move(entries);
    return true;
}

const Json* member(const Json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}
}  // namespace

bool CloudflareStore::decode(const Json& j, Listing& out) {
    const Json* items = member(j, "items");
    return items && decodeEntries(*items, out.items);
}

bool CloudflareStore::decode(const Json& j, Changes& out) {
    const Json* folders = member(j, "folders");
    if (!folders || !folders->is_object()) return false;
    Changes c;
    if (!json::readString(j, "next", c.next)) return false;
    for (auto it = folders->begin(); it != folders->end(); ++it) {
        if (it.value().is_null()) {
            c.folders.emplace(it.key(), std::nullopt);
            continue;
        }
        std::map<std::string, Entry> listing;
        if (!decodeEntries(it.value(), listing)) return false;
        c.folders.emplace(it.key(), std::move(listing));
    }
    out = std::move(c);
    return true;
}

bool CloudflareStore::decode(const Json& j, C& out) { return json::readString(j, "cursor", out.cursor); }

bool CloudflareStore::decode(const Json& j, Started& out) {
    Started s;
    if (!json::readString(j, "uploadId", s.uploadId) || !json::readString(j, "id", s.id)) return false;
    out = std::move(s);
    return true;
}

bool CloudflareStore::decode(const Json& j, Part& out) {
    Part p;
    if (!json::readInt(j, "n", p.n) || !json::readString(j, "etag", p.etag)) return false;
    out = std::move(p);
    return true;
}

Json CloudflareStore::toJson(const Entry& e) {
    Json j = Json::object();
    j["n"] = e.n;
    json::putOpt(j, "d", e.d);
    json::putOpt(j, "s", e.s);
    json::putOpt(j, "r", e.r);
    json::putOpt(j, "m", e.m);
    json::putOpt(j, "c", e.c);
    json::putOpt(j, "id", e.id);
    json::putOpt(j, "parent", e.parent);
    return j;
}

RemoteItem CloudflareStore::remoteItem(const Entry& entry, std::string id, std::optional<std::string> parent) {
    RemoteItem item;
    item.id = std::move(id);
    item.parent = std::move(parent);
    item.name = entry.n;
    item.isFolder = entry.d.value_or(false);
    item.size = item.isFolder ? 0 : entry.s.value_or(0);
    item.revision = item.isFolder ? std::string() : entry.r.value_or(std::string());
    if (entry.m) item.modified = platform::dateFromUnix(*entry.m / 1000.0);
    if (entry.c) item.created = platform::dateFromUnix(*entry.c / 1000.0);
    return item;
}

RemoteItem CloudflareStore::decodeItem(std::string_view body) {
    auto parsed = json::parse(body);
    Entry entry;
    // An item without an id could never be found again, so it is no item.
    if (!parsed || !decode(*parsed, entry) || !entry.id || entry.id->empty())
        throw StorageFailure(StorageFailure::Kind::other, 0, "badReply");
    return remoteItem(entry, *entry.id, entry.parent);
}

std::vector<RemoteItem> CloudflareStore::items(const Listing& listing, const std::string& folder) {
    std::vector<RemoteItem> out;
    out.reserve(listing.items.size());
    for (const auto& [id, entry] : listing.items) out.push_back(remoteItem(entry, id, folder));
    return out;
}

}  // namespace tarrow
