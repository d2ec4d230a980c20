// The watcher and the change feed.
#include "extension/core/extension.hpp"

namespace tarrow {

namespace {
constexpr double kPassPause = 10;
}

void FileProviderExtension::watch(std::weak_ptr<FileProviderExtension> weak) {
    if (auto self = weak.lock()) self->followChanges();
}

void FileProviderExtension::followChanges() {
    for (;;) {
        if (platform::isCancelled()) return;
        // Accounts are not read yet: a pass keeps the runtime table and the
        // index's account list in step with "accounts.json".
        loadRuntimes();
        try {
            platform::sleepFor(kPassPause);
        } catch (const platform::Cancelled&) {
            // Seen at the top of the next pass.
        }
    }
}

}  // namespace tarrow
