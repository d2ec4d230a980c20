// Start-up for one domain, and shutdown.
#include "extension/core/extension.hpp"
#include "extension/core/preview_store.hpp"

namespace tarrow {

namespace fp = platform::fileprovider;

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

FileProviderExtension::FileProviderExtension(fp::Domain domainIn, std::shared_ptr<fp::Manager> managerIn)
    : domain(std::move(domainIn)),
      manager(std::move(managerIn)),
      index(SharedGroup::file(indexFileName(domain.identifier))),
      previews(std::make_shared<PreviewStore>(SharedGroup::file("Previews"))) {}

// Background work for an extension that is gone has nobody to serve.
FileProviderExtension::~FileProviderExtension() { background->stop.request_stop(); }

std::shared_ptr<FileProviderExtension> FileProviderExtension::start(fp::Domain domain,
                                                                    std::shared_ptr<fp::Manager> manager,
                                                                    StoreBuilder storeBuilder,
                                                                    std::function<void()> installLogHooks) {
    auto extension = std::make_shared<FileProviderExtension>(std::move(domain), std::move(manager));
    extension->storeBuilder = std::move(storeBuilder);
    extension->installLogHooks = std::move(installLogHooks);
    extension->setUp();
    return extension;
}

void FileProviderExtension::setUp() {
    driveLog().notice("location started for %{public}s", {domain.identifier});
    if (installLogHooks) installLogHooks();
    startNetWatch();
    std::weak_ptr<FileProviderExtension> weak = weak_from_this();
    {
        platform::MutexLock g(watcherLock);
        watcher = platform::spawn([weak] { watch(weak); });
    }
    sweepPreviews(std::nullopt);
}

void FileProviderExtension::signalWorkingSet() {
    // A failed signal is neither logged nor retried: the next change signals again.
    if (!manager) return;
    manager->signalEnumeratorForContainerItemIdentifier(fp::kWorkingSetContainerItemIdentifier,
                                                        [](std::optional<fp::Error>) {});
}

void FileProviderExtension::invalidate() {
    platform::MutexLock g(watcherLock);
    if (watcher) watcher->cancel();
}

void FileProviderExtension::waitForWatcher() {
    std::optional<platform::Task<void>> task;
    {
        platform::MutexLock g(watcherLock);
        task = watcher;
    }
    // Waited for outside the lock, so an invalidate meanwhile is not held up.
    if (task) task->wait();
}

}  // namespace tarrow
