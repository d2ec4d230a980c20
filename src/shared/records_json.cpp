#include "shared/records.hpp"
#include "platform/json.hpp"

namespace tarrow {

namespace json = platform::json;

void to_json(json::Json& j, const RemoteItem& item) {
    j = json::Json::object();
    j["id"] = item.id;
    json::putOpt(j, "parent", item.parent);
    j["name"] = item.name;
    j["isFolder"] = item.isFolder;
    j["size"] = item.size;
    j["revision"] = item.revision;
    json::putOpt(j, "modified", item.modified);
    json::putOpt(j, "created", item.created);
}

bool decode(const json::Json& j, RemoteItem& out) {
    if (!j.is_object()) return false;
    RemoteItem r;
    if (!json::readString(j, "id", r.id) || !json::readOptString(j, "parent", r.parent) ||
        !json::readString(j, "name", r.name) || !json::readBool(j, "isFolder", r.isFolder) ||
        !json::readInt(j, "size", r.size) || !json::readString(j, "revision", r.revision) ||
        !json::readOptDouble(j, "modified", r.modified) || !json::readOptDouble(j, "created", r.created))
        return false;
    out = std::move(r);
    return true;
}

}  // namespace tarrow
