#include "bridge/xdg_folders.hpp"

#include <array>
#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

#include "platform/files.hpp"

namespace tarrow::mcp {

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::array<char, 4096> buf{};
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

std::string xdgFolder(const char* variable, const char* fallbackUnderHome) {
    if (const char* v = std::getenv(variable); v && v[0] == '/') return v;
    return platform::files::joinPath(homeFolder(), fallbackUnderHome);
}

}  // namespace tarrow::mcp
