#pragma once
// The process-wide values made once at start-up.
#include <string>
#include <string_view>

namespace tarrow::mcp {

struct Settings {
    std::string appPath;  // the host app bundle
    std::string bundleID;
    bool sandboxMode = false;
    std::string supportName;
    std::string localAPIFile;
    std::string preferencesFile;
    std::string hostVersion = "1.0";
    // Lines handled at once (one thread each); later lines wait for their turn.
    int maxLinesInFlight = 64;
};

// Reads the bundle, the environment and the user's folders.
Settings settingsFromEnvironment(const std::string& executablePath);
// The bundle two folders above an executable: "/A.app/Contents/MacOS/x" -> "/A.app".
std::string bundleFromExecutable(const std::string& executablePath);
// An identifier safe to use as one folder name: not empty, ".", ".." and free of "/" and NUL.
bool isUsableBundleID(std::string_view id);

}  // namespace tarrow::mcp
