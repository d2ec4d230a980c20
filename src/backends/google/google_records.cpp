// Strict decoding of the service's records: a missing required key or a value
// of another JSON type fails the whole answer; null reads as absent.
#include "backends/google/google_drive_api.hpp"

#include <charconv>
#include <limits>

namespace tarrow {

using platform::json::Json;

namespace {

[[noreturn]] void bad(const char* what) { throw GoogleDriveAPI::DecodeError(what); }

const Json& object(const Json& j, const char* what) {
    if (!j.is_object()) bad(what);
    return j;
}

std::string needString(const Json& j, const char* key) {
    std::string out;
    if (!platform::json::readString(j, key, out)) bad(key);
    return out;
}

std::optional<std::string> optString(const Json& j, const char* key) {
    std::optional<std::string> out;
    if (!platform::json::readOptString(j, key, out)) bad(key);
    return out;
}

std::optional<bool> optBool(const Json& j, const char* key) {
    std::optional<bool> out;
    if (!platform::json::readOptBool(j, key, out)) bad(key);
    return out;
}

// The array under `key`, or nullptr when absent or null.
const Json* optArray(const Json& j, const char* key, bool required) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        if (required) bad(key);
        return nullptr;
    }
    if (!it->is_array()) bad(key);
    return &*it;
}

template <class T>
std::vector<T> records(const Json& array) {
    std::vector<T> out;
    out.reserve(array.size());
    for (const auto& entry : array) {
        T value;
        from_json(entry, value);
        out.push_back(std::move(value));
    }
    return out;
}

}  // namespace

void from_json(const Json& j, GoogleDriveAPI::File& out) {
    object(j, "file");
    out.id = needString(j, "id");
    out.name = needString(j, "name");
    out.mimeType = optString(j, "mimeType");
    out.size = optString(j, "size");
    out.md5Checksum = optString(j, "md5Checksum");
    out.modifiedTime = optString(j, "modifiedTime");
    out.createdTime = optString(j, "createdTime");
    out.parents.reset();
    if (const Json* parents = optArray(j, "parents", false)) {
        std::vector<std::string> ids;
        for (const auto& p : *parents) {
            if (!p.is_string()) bad("parents");
            ids.push_back(p.get<std::string>());
        }
        out.parents = std::move(ids);
    }
    out.trashed = optBool(j, "trashed");
    out.thumbnailLink = optString(j, "thumbnailLink");
    out.headRevisionId = optString(j, "headRevisionId");
}

void from_json(const Json& j, GoogleDriveAPI::List& out) {
    object(j, "list");
    out.files = records<GoogleDriveAPI::File>(*optArray(j, "files", true));
}

void from_json(const Json& j, GoogleDriveAPI::Page& out) {
    object(j, "page");
    out.files = records<GoogleDriveAPI::File>(*optArray(j, "files", true));
    out.nextPageToken = optString(j, "nextPageToken");
}

void from_json(const Json& j, GoogleDriveAPI::Raw& out) {
    object(j, "start token");
    out.startPageToken = needString(j, "startPageToken");
}

void from_json(const Json& j, GoogleDriveAPI::Change& out) {
    object(j, "change");
    out.fileId = needString(j, "fileId");
    out.removed = optBool(j, "removed");
    out.file.reset();
    auto it = j.find("file");
    if (it != j.end() && !it->is_null()) {
        GoogleDriveAPI::File f;
        from_json(*it, f);
        out.file = std::move(f);
    }
}

void from_json(const Json& j, GoogleDriveAPI::ChangePage& out) {
    object(j, "change page");
    out.changes = records<GoogleDriveAPI::Change>(*optArray(j, "changes", true));
    out.nextPageToken = optString(j, "nextPageToken");
    out.newStartPageToken = optString(j, "newStartPageToken");
}

bool GoogleDriveAPI::File::isGoogleDocument() const {
    static constexpr std::string_view kPrefix = "application/vnd.google-apps.";
    return mimeType && mimeType->starts_with(kPrefix) && *mimeType != kFolderType;
}

std::int64_t GoogleDriveAPI::File::byteCount() const {
    std::string_view text = size ? std::string_view(*size) : std::string_view("0");
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    // Accumulate toward the sign so that INT64_MIN still reads.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        const int digit = c - '0';
        if (negative) {
            if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return 0;
            value = value * 10 - digit;
        } else {
            if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return 0;
            value = value * 10 + digit;
        }
    }
    return value;
}

std::string GoogleDriveAPI::File::revisionText() const {
    if (isFolder()) return "";
    if (md5Checksum) return *md5Checksum;
    if (headRevisionId) return *headRevisionId;
    if (modifiedTime) return *modifiedTime;
    return "";
}

}  // namespace tarrow
