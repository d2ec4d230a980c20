#pragma once
// Reading and writing the container's JSON files by the common rules: a file
// that is not JSON of the right shape reads as empty; within a list or map a
// record that does not decode is skipped and the others kept; writes are whole
// and atomic, and their failures are dropped.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"

namespace tarrow::sharedfiles {

using platform::json::Json;

std::optional<Json> readJson(const std::string& path);
// Atomic, errors dropped.
void writeJson(const std::string& path, const Json& value);

// A text element (request files); declared before the templates that use it.
bool decode(const Json& j, std::string& out);

// Elements of a JSON array that `decode(element, T&)` accepts, in file order.
template <class T>
std::vector<T> decodeList(const std::optional<Json>& doc) {
    std::vector<T> out;
    if (!doc || !doc->is_array()) return out;
    for (const auto& element : *doc) {
        T value{};
        if (decode(element, value)) out.push_back(std::move(value));
    }
    return out;
}

template <class T>
std::map<std::string, T> decodeMap(const std::optional<Json>& doc) {
    std::map<std::string, T> out;
    if (!doc || !doc->is_object()) return out;
    for (auto it = doc->begin(); it != doc->end(); ++it) {
        T value{};
        if (decode(it.value(), value)) out.emplace(it.key(), std::move(value));
    }
    return out;
}

template <class T>
Json encodeList(const std::vector<T>& list) {
    Json out = Json::array();
    for (const auto& v : list) out.push_back(Json(v));
    return out;
}

template <class T>
Json encodeMap(const std::map<std::string, T>& map) {
    Json out = Json::object();
    for (const auto& [k, v] : map) out[k] = Json(v);
    return out;
}

}  // namespace tarrow::sharedfiles
