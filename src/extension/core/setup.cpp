// Start-up for one domain, and shutdown.
#include "backends/google/google_drive_api.hpp"
#include "backends/onedrive/onedrive_api.hpp"
#include "extension/core/extension.hpp"

namespace tarrow {

std::string FileProviderExtension::indexFileName(std::string_view domainIdentifier) {
    std::string name = "index2-";
    for (char c : domainIdentifier) {
        if (c == '/') name += "%2F";
        else if (c == '\0') name += "%00";
        else if (c == '%') name += "%25";
        else name += c;
    }
    return name + ".json";
}

FileProviderExtension::FileProviderExtension(std::string domainIdentifierIn)
    : domainIdentifier(std::move(domainIdentifierIn)),
      index(SharedGroup::file(indexFileName(domainIdentifier))) {}

FileProviderExtension::~FileProviderExtension() = default;

std::shared_ptr<FileProviderExtension> FileProviderExtension::start(std::string domainIdentifier) {
    auto extension = std::make_shared<FileProviderExtension>(std::move(domainIdentifier));
    extension->setUp();
    return extension;
}

void FileProviderExtension::setUp() {
    driveLog().notice("location started for %{public}s", {domainIdentifier});
    OneDriveAPI::setLog(oneDriveLogHook);
    GoogleDriveAPI::setLog(googleLogHook);
    startNetWatch();
    std::weak_ptr<FileProviderExtension> weak = weak_from_this();
    std::lock_guard g(watcherLock);
    watcher = platform::spawn([weak] { watch(weak); });
}

// The domain has no manager here yet, so there is nobody to tell.
void FileProviderExtension::signalWorkingSet() {}

void FileProviderExtension::invalidate() {
    std::lock_guard g(watcherLock);
    if (watcher) watcher->cancel();
}

}  // namespace tarrow
