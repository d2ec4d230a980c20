// The values made once at start-up: the bundle, its identifier and version,
// sandbox mode and the user's files.
#include "bridge/settings.hpp"

#include <cstdlib>
#include <cstring>
#include <map>

#include "bridge/plist.hpp"
#include "bridge/xdg_folders.hpp"
#include "platform/files.hpp"

namespace tarrow::mcp {

namespace {
constexpr const char* kDefaultBundleID = "com.quillfen.tarrow";
}  // namespace

std::string bundleFromExecutable(const std::string& executablePath) {
    std::string path = executablePath;
    for (int i = 0; i < 3; ++i) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        auto slash = path.rfind('/');
        if (slash == std::string::npos) return ".";
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return path;
}

bool isUsableBundleID(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

Settings settingsFromEnvironment(const std::string& executablePath) {
    Settings s;
    s.appPath = bundleFromExecutable(executablePath);
    std::optional<std::map<std::string, std::string>> plist;
    if (auto xml = platform::files::readFile(platform::files::joinPath(s.appPath, "Contents/Info.plist")))
        plist = plistStrings(*xml);

    if (plist && plist->count("CFBundleIdentifier")) {
        s.bundleID = plist->at("CFBundleIdentifier");
    } else if (const char* env = std::getenv("TARROW_BUNDLE_ID"); env && isUsableBundleID(env)) {
        s.bundleID = env;
    } else {
        s.bundleID = kDefaultBundleID;
    }
    if (plist && plist->count("CFBundleShortVersionString"))
        s.hostVersion = plist->at("CFBundleShortVersionString");

    const char* sandbox = std::getenv("TARROW_MCP_SANDBOX");
    s.sandboxMode = sandbox && std::strcmp(sandbox, "1") == 0;
    s.supportName = s.bundleID + (s.sandboxMode ? ".sandbox" : "");

    using platform::files::joinPath;
    s.localAPIFile = joinPath(joinPath(xdgFolder("XDG_DATA_HOME", ".local/share"), s.supportName), "local-api.json");
    s.preferencesFile = joinPath(joinPath(xdgFolder("XDG_CONFIG_HOME", ".config"), s.supportName), "preferences.json");
    return s;
}

}  // namespace tarrow::mcp
