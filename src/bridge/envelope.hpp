#pragma once
// The members of a JSON-RPC line that the bridge decides on, read without
// building the whole document: a line costs little more than its own bytes.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarrow::mcp {

struct Envelope {
    // A JSON text whose top level is an object or an array, nested at most 512 levels.
    bool json = false;
    bool object = false;
    // Members of the top-level object; a repeated name counts with its last value.
    std::optional<nlohmann::json> id;  // present, possibly null
    bool hasMethod = false;
    std::optional<std::string> method;  // when it is text
    bool paramsIsObject = false;
    std::optional<std::string> protocolVersion;  // params.protocolVersion when text
    bool metaNamesProtocolVersion = false;       // params._meta holds that key
};

Envelope readEnvelope(std::string_view line);

}  // namespace tarrow::mcp
