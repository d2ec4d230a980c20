// Entry points whose work is not built yet. Each answers "unsupported" the
// way its finished form will answer a failure, so the system's contract
// holds; each goes when its real body arrives. The hooks below them do
// nothing until theirs does.
#include "extension/core/extension.hpp"

namespace tarrow {

namespace fp = platform::fileprovider;

namespace {
fp::Error unsupported() { return fp::Error::cocoa(fp::featureUnsupported); }
}  // namespace

bool FileProviderExtension::folderOpenAllowed() { return false; }

void FileProviderExtension::fetchAheadFolder(const std::string&, const fp::ItemList&) {}

void FileProviderExtension::sweepPreviews(std::optional<std::vector<DriveIndex::Shown>>) {}

fp::ProgressPtr FileProviderExtension::modifyItem(fp::ItemPtr, fp::ItemVersion, fp::ItemFields,
                                                  std::optional<std::string>, fp::ModifyItemOptions, fp::Request,
                                                  fp::ItemChangeHandler completion) {
    return runWithProgress([completion = std::move(completion)] { completion(nullptr, 0, false, unsupported()); });
}

}  // namespace tarrow
