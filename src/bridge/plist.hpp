#pragma once
// Reading the few text values the bridge needs from an XML property list.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarrow::mcp {

// The text-valued members of the top-level dictionary of an XML property
// list; nullopt when the document is not a property list holding a dictionary.
// Members of other types are left out.
std::optional<std::map<std::string, std::string>> plistStrings(std::string_view xml);

}  // namespace tarrow::mcp
