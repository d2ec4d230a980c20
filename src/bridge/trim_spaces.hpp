#pragma once
#include <string>
#include <string_view>

namespace tarrow::mcp {

// Removes Unicode space separators and tabs from both ends of UTF-8 text.
std::string trimSpaces(std::string_view utf8);
void trimSpacesInPlace(std::string& utf8);

}  // namespace tarrow::mcp
