// The composition root of the services' stores.
#include "backends/stores.hpp"

#include <cstdlib>

#include "backends/cloudflare/cloudflare_store.hpp"
#include "backends/google/google_store.hpp"
#include "backends/onedrive/onedrive_api.hpp"
#include "platform/http/http.hpp"

namespace tarrow {

namespace {

// A base address from the environment, or the real service's.
std::string serviceBase(const char* variable, const char* fallback) {
    const char* set = std::getenv(variable);
    if (!set || !*set) return fallback;
    std::string text = set;
    while (!text.empty() && text.back() == '/') text.pop_back();
    auto endpoint = CloudflareEndpoint::parse(text);
    if (endpoint && (endpoint->scheme == "https" || endpoint->scheme == "http") && endpoint->keepsTokenPrivate())
        return text;
    driveLog().error("%{public}s ignored: not https and not this machine", {std::string(variable)});
    return fallback;
}

}  // namespace

std::string googleBase() { return serviceBase("TARROW_GOOGLE_API", GoogleDriveAPI::kDefaultBase); }
std::string graphBase() { return serviceBase("TARROW_GRAPH_API", OneDriveAPI::kDefaultBase); }

std::shared_ptr<StorageProvider> serviceStoreAt(const ServiceBases& bases, const SharedGroup::Account& account,
                                                FileProviderExtension::TokenFn token,
                                                FileProviderExtension::RefusedFn refused) {
    auto& session = platform::http::sharedClient();
    if (account.provider == "google")
        return std::make_shared<GoogleStore>(GoogleDriveAPI(std::move(token), std::move(refused), bases.google, &session),
                                             GoogleStore::defaultLimits());
    if (account.provider == "onedrive")
        return std::make_shared<OneDriveAPI>(std::move(token), std::move(refused), bases.graph, &session,
                                             std::make_shared<OneDriveAPI::Memo>(), OneDriveAPI::defaultLimits());
    if (account.provider == "cloudflare") {
        if (!account.endpoint) return nullptr;
        auto endpoint = CloudflareEndpoint::parse(*account.endpoint);
        if (!endpoint) return nullptr;
        auto store = std::make_shared<CloudflareStore>(std::move(*endpoint), std::move(token), std::move(refused),
                                                       session, CloudflareStore::defaultLimits());
        FileProviderExtension::fileOpenUploads(*store, account.key);
        return store;
    }
    return nullptr;
}

std::shared_ptr<StorageProvider> serviceStore(const SharedGroup::Account& account,
                                              FileProviderExtension::TokenFn token,
                                              FileProviderExtension::RefusedFn refused) {
    const auto& provider = account.provider;
    ServiceBases bases;
    // Each setting is read for its own provider only: an unusable one is logged where it counts.
    if (provider == "google") bases.google = googleBase();
    if (provider == "onedrive") bases.graph = graphBase();
    return serviceStoreAt(bases, account, std::move(token), std::move(refused));
}

void installServiceLogHooks() {
    OneDriveAPI::setLog(oneDriveLogHook);
    GoogleDriveAPI::setLog(googleLogHook);
}

std::shared_ptr<FileProviderExtension> startWithServices(platform::fileprovider::Domain domain,
                                                         std::shared_ptr<platform::fileprovider::Manager> manager) {
    return FileProviderExtension::start(std::move(domain), std::move(manager), &serviceStore, &installServiceLogHooks);
}

}  // namespace tarrow
