#pragma once
// The user's home folder and the XDG base folders under it.
#include <string>

namespace tarrow::mcp {

std::string homeFolder();
// An XDG base folder: the variable when it holds an absolute path, else the default under home.
std::string xdgFolder(const char* variable, const char* fallbackUnderHome);

}  // namespace tarrow::mcp
