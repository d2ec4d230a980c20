#pragma once
// JSON for records and shared files. Rules of the shared files: keys are field
// names, dates are seconds since 2001, absent optionals are left out (never
// null), unknown keys are ignored, integers must be JSON integers that fit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json_fwd.hpp"

namespace tarrow::platform::json {

// Parses untrusted text; nullopt when it is not JSON. Never throws.
std::optional<Json> parse(std::string_view text);
// Serialises with invalid UTF-8 replaced by U+FFFD; never throws.
std::string dump(const Json& value, int indent = -1);

// Strict field readers: false when the key is missing or of the wrong type.
bool readString(const Json& obj, const char* key, std::string& out);
bool readBool(const Json& obj, const char* key, bool& out);
bool readInt(const Json& obj, const char* key, std::int64_t& out);
bool readDouble(const Json& obj, const char* key, double& out);  // integer or float

// Optional readers: true (and nullopt) when the key is absent or null; false
// when present with the wrong type.
bool readOptString(const Json& obj, const char* key, std::optional<std::string>& out);
bool readOptBool(const Json& obj, const char* key, std::optional<bool>& out);
bool readOptInt(const Json& obj, const char* key, std::optional<std::int64_t>& out);
bool readOptDouble(const Json& obj, const char* key, std::optional<double>& out);

// Writes `key` only when the optional holds a value.
template <class T>
void putOpt(Json& obj, const char* key, const std::optional<T>& v) {
    if (v) obj[key] = *v;
}

// An integer value that is a JSON integer and fits in int64.
bool asInt(const Json& v, std::int64_t& out);

}  // namespace tarrow::platform::json
