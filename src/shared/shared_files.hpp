#pragma once
// Reading and writing the container's JSON files by the common rules: a file
// that is not JSON of the right shape reads as empty; within a list or map a
// record that does not decode is skipped and the others kept; writes are whole
// and atomic, and their failures are dropped. A rewrite hands back the
// elements that did not decode as they were (`undecoded`), so a record of a
// newer shape written by another program survives our edits.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/mutex.hpp"

namespace tarrow::sharedfiles {

using platform::json::Json;

std::optional<Json> readJson(const std::string& path);
// Atomic; false when it could not be written, which most callers drop.
bool writeJson(const std::string& path, const Json& value,
               platform::files::Sync sync = platform::files::Sync::durable);

// Cache of what small files decoded to, kept with the bytes it came from:
// files read at every request and nearly always unchanged are decoded again
// only when a byte changed (their identity cannot tell: a replaced file may
// come back with the same inode, size and time).
template <class T>
class Decoded {
public:
    std::optional<T> find(const std::string& path, const std::string& bytes) {
        platform::MutexLock g(lock_);
        auto it = byPath_.find(path);
        if (it == byPath_.end() || it->second.first != bytes) return std::nullopt;
        return it->second.second;
    }
    void keep(const std::string& path, std::string bytes, T value) {
        platform::MutexLock g(lock_);
        if (byPath_.size() >= 64) byPath_.clear();  // tests switch containers by the hundred
        byPath_.insert_or_assign(path, std::pair{std::move(bytes), std::move(value)});
    }

private:
    platform::Mutex lock_;  // leaf lock
    std::map<std::string, std::pair<std::string, T>> byPath_ GUARDED_BY(lock_);
};

// A text element (request files); declared before the templates that use it.
bool decode(const Json& j, std::string& out);

// Elements of a JSON array that `decode(element, T&)` accepts, in file order;
// the others go to `undecoded` when given.
template <class T>
std::vector<T> decodeList(const std::optional<Json>& doc, std::vector<Json>* undecoded = nullptr) {
    std::vector<T> out;
    if (!doc || !doc->is_array()) return out;
    for (const auto& element : *doc) {
        T value{};
        if (decode(element, value)) out.push_back(std::move(value));
        else if (undecoded) undecoded->push_back(element);
    }
    return out;
}

// Entries whose value decodes; the others go to `undecoded` (an object) when given.
template <class T>
std::map<std::string, T> decodeMap(const std::optional<Json>& doc, Json* undecoded = nullptr) {
    std::map<std::string, T> out;
    if (!doc || !doc->is_object()) return out;
    for (auto it = doc->begin(); it != doc->end(); ++it) {
        T value{};
        if (decode(it.value(), value)) out.emplace(it.key(), std::move(value));
        else if (undecoded) (*undecoded)[it.key()] = it.value();
    }
    return out;
}

// The records, then the elements that did not decode, as they were read.
template <class T>
Json encodeList(const std::vector<T>& list, const std::vector<Json>& undecoded = {}) {
    Json out = Json::array();
    for (const auto& v : list) out.push_back(Json(v));
    for (const auto& element : undecoded) out.push_back(element);
    return out;
}

// The records, and the undecoded entries whose key no record has taken.
template <class T>
Json encodeMap(const std::map<std::string, T>& map, const Json& undecoded = Json::object()) {
    Json out = Json::object();
    for (const auto& [k, v] : map) out[k] = Json(v);
    if (undecoded.is_object()) {
        for (auto it = undecoded.begin(); it != undecoded.end(); ++it)
            if (!map.count(it.key())) out[it.key()] = it.value();
    }
    return out;
}

}  // namespace tarrow::sharedfiles
