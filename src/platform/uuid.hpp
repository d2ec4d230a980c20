#pragma once
// Random (version 4) UUIDs in the usual upper-case text form.
#include <string>

namespace tarrow::platform {

std::string newUUID();

}  // namespace tarrow::platform
