// Fetch-ahead planning: what to ask the system to download before a person
// opens it.
#include "extension/core/extension.hpp"

namespace tarrow {

// Planning of the siblings is not built yet; a fetch calls this already.
void FileProviderExtension::fetchAheadSiblings(const Item&) {}

}  // namespace tarrow
