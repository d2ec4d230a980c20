#pragma once
// The JSON type by name only, for headers that declare encoders and decoders:
// the full library costs every file that includes it seconds of compile time,
// so only the files that encode or decode include "platform/json.hpp".
#include <nlohmann/json_fwd.hpp>

namespace tarrow::platform::json {

using Json = nlohmann::json;

}  // namespace tarrow::platform::json
