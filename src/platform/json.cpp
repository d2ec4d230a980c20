#include "platform/json.hpp"

#include <limits>

namespace tarrow::platform::json {

std::optional<Json> parse(std::string_view text) {
    try {
        Json v = Json::parse(text.begin(), text.end(), nullptr, false);
        if (v.is_discarded()) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

std::string dump(const Json& value, int indent) {
    try {
        return value.dump(indent, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        // Only allocation can fail here; an empty document reads back as empty.
        return std::string();
    }
}

bool asInt(const Json& v, std::int64_t& out) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(u);
        return true;
    }
    if (v.is_number_integer()) {
        out = v.get<std::int64_t>();
        return true;
    }
    return false;
}

namespace {
const Json* field(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end()) return nullptr;
    return &*it;
}
}  // namespace

bool readString(const Json& obj, const char* key, std::string& out) {
    const Json* v = field(obj, key);
    if (!v || !v->is_string()) return false;
    out = v->get_ref<const std::string&>();
    return true;
}

bool readBool(const Json& obj, const char* key, bool& out) {
    const Json* v = field(obj, key);
    if (!v || !v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
}

bool readInt(const Json& obj, const char* key, std::int64_t& out) {
    const Json* v = field(obj, key);
    return v && asInt(*v, out);
}

bool readDouble(const Json& obj, const char* key, double& out) {
    const Json* v = field(obj, key);
    if (!v || !v->is_number()) return false;
    out = v->get<double>();
    return true;
}

bool readOptString(const Json& obj, const char* key, std::optional<std::string>& out) {
    const Json* v = field(obj, key);
    out.reset();
    if (!v || v->is_null()) return obj.is_object() || obj.is_null();
    if (!v->is_string()) return false;
    out = v->get_ref<const std::string&>();
    return true;
}

bool readOptBool(const Json& obj, const char* key, std::optional<bool>& out) {
    const Json* v = field(obj, key);
    out.reset();
    if (!v || v->is_null()) return obj.is_object() || obj.is_null();
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
}

bool readOptInt(const Json& obj, const char* key, std::optional<std::int64_t>& out) {
    const Json* v = field(obj, key);
    out.reset();
    if (!v || v->is_null()) return obj.is_object() || obj.is_null();
    std::int64_t i = 0;
    if (!asInt(*v, i)) return false;
    out = i;
    return true;
}

bool readOptDouble(const Json& obj, const char* key, std::optional<double>& out) {
    const Json* v = field(obj, key);
    out.reset();
    if (!v || v->is_null()) return obj.is_object() || obj.is_null();
    if (!v->is_number()) return false;
    out = v->get<double>();
    return true;
}

}  // namespace tarrow::platform::json
