// Graph reply records, their conversion to RemoteItem, and OneDrive's name rules.
#include "backends/onedrive/onedrive_api.hpp"
#include "platform/text.hpp"

namespace tarrow {

namespace json = platform::json;

namespace {

// A facet counts only by its presence; null is absent, a non-object fails.
bool readFacet(const json::Json& j, const char* key, bool& present) {
    auto it = j.find(key);
    present = false;
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_object()) return false;
    present = true;
    return true;
}

// Strict ISO 8601: date, "T", time, optional fraction, "Z" or a "+hh:mm" offset.
std::optional<Date> readDate(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return platform::text::parseISO8601(*text);
}

bool isReserved(const std::string& upper) {
    static const std::set<std::string> fixed{"CON", "PRN", "AUX", "NUL", ".LOCK", "DESKTOP.INI"};
    if (fixed.count(upper)) return true;
    if (upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
        upper[3] >= '0' && upper[3] <= '9')
        return true;
    return false;
}

}  // namespace

bool OneDriveAPI::decode(const json::Json& j, DriveItem& out) {
    if (!j.is_object()) return false;
    DriveItem d;
    if (!json::readString(j, "id", d.id)) return false;
    if (!json::readOptString(j, "name", d.name)) return false;
    if (!json::readOptInt(j, "size", d.size)) return false;
    if (!readFacet(j, "file", d.file) || !readFacet(j, "folder", d.folder) || !readFacet(j, "deleted", d.deleted))
        return false;
    if (auto it = j.find("parentReference"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) return false;
        DriveItem::Parent p;
        if (!json::readOptString(*it, "id", p.id)) return false;
        d.parentReference = p;
    }
    if (!json::readOptString(j, "lastModifiedDateTime", d.lastModifiedDateTime) ||
        !json::readOptString(j, "createdDateTime", d.createdDateTime) || !json::readOptString(j, "cTag", d.cTag) ||
        !json::readOptString(j, "@microsoft.graph.downloadUrl", d.downloadUrl))
        return false;
    if (auto it = j.find("fileSystemInfo"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) return false;
        DriveItem::FileSystemInfo info;
        if (!json::readOptString(*it, "lastModifiedDateTime", info.lastModifiedDateTime)) return false;
        d.fileSystemInfo = info;
    }
    out = std::move(d);
    return true;
}

bool OneDriveAPI::decode(const json::Json& j, Page& out) {
    if (!j.is_object()) return false;
    auto value = j.find("value");
    if (value == j.end() || !value->is_array()) return false;
    Page p;
    p.value.reserve(value->size());
    for (const auto& v : *value) {
        DriveItem item;
        if (!decode(v, item)) return false;
        p.value.push_back(std::move(item));
    }
    if (!json::readOptString(j, "@odata.nextLink", p.next) || !json::readOptString(j, "@odata.deltaLink", p.delta))
        return false;
    out = std::move(p);
    return true;
}

bool OneDriveAPI::decode(const json::Json& j, Web& out) {
    return j.is_object() && json::readOptString(j, "webUrl", out.webUrl);
}

bool OneDriveAPI::decode(const json::Json& j, Session& out) {
    return j.is_object() && json::readString(j, "uploadUrl", out.uploadUrl);
}

bool OneDriveAPI::decode(const json::Json& j, Status& out) {
    if (!j.is_object()) return false;
    auto it = j.find("nextExpectedRanges");
    if (it == j.end() || it->is_null()) {
        out.nextExpectedRanges.reset();
        return true;
    }
    if (!it->is_array()) return false;
    std::vector<std::string> ranges;
    for (const auto& r : *it) {
        if (!r.is_string()) return false;
        ranges.push_back(r.get<std::string>());
    }
    out.nextExpectedRanges = std::move(ranges);
    return true;
}

RemoteItem OneDriveAPI::DriveItem::remoteItem() const {
    RemoteItem r;
    r.id = id;
    r.parent = parentId();
    r.name = name ? *name : id;
    r.isFolder = folder;
    r.size = folder ? 0 : size.value_or(0);
    r.revision = folder ? "" : cTag.value_or("");
    // The service sets the top-level date to its own time of change; the
    // file's date is the one the client gave.
    r.modified = fileSystemInfo ? readDate(fileSystemInfo->lastModifiedDateTime) : std::nullopt;
    if (!r.modified) r.modified = readDate(lastModifiedDateTime);
    r.created = readDate(createdDateTime);
    return r;
}

bool OneDriveAPI::refusesName(const std::string& name) {
    if (name.empty() || !platform::text::isValidUTF8(name)) return true;
    if (platform::text::graphemeCount(name) > 255) return true;
    if (name.find_first_of("\"\\*:<>?/|") != std::string::npos) return true;
    if (name.back() == '.' || name.back() == ' ') return true;
    if (name.front() == ' ') return true;
    if (name.rfind("~$", 0) == 0) return true;
    if (name.find("_vti_") != std::string::npos) return true;
    std::string stem = name;
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) stem = name.substr(0, dot);
    return isReserved(platform::text::upperCased(stem)) || isReserved(platform::text::upperCased(name));
}

}  // namespace tarrow
