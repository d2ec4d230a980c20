// Hooks whose work is not built yet: they do nothing until theirs does.
#include "extension/core/extension.hpp"

namespace tarrow {

namespace fp = platform::fileprovider;

bool FileProviderExtension::folderOpenAllowed() { return false; }

void FileProviderExtension::fetchAheadFolder(const std::string&, const fp::ItemList&) {}

void FileProviderExtension::sweepPreviews(std::optional<std::vector<DriveIndex::Shown>>) {}

}  // namespace tarrow
