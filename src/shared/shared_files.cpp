#include "shared/shared_files.hpp"

namespace tarrow::sharedfiles {

std::optional<Json> readJson(const std::string& path) {
    auto bytes = platform::files::readFile(path);
    if (!bytes) return std::nullopt;
    return platform::json::parse(*bytes);
}

bool writeJson(const std::string& path, const Json& value, platform::files::Sync sync) {
    return platform::files::atomicWrite(path, platform::json::dump(value), 0644, sync);
}

bool decode(const Json& j, std::string& out) {
    if (!j.is_string()) return false;
    out = j.get_ref<const std::string&>();
    return true;
}

}  // namespace tarrow::sharedfiles
