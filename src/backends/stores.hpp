#pragma once
// The stores of the three services, as the extension's runtimes get them: the
// one place that links every backend (the extension links none).
#include <memory>
#include <string>

#include "extension/core/extension.hpp"

namespace tarrow {

// Service base addresses: the real services unless TARROW_GOOGLE_API /
// TARROW_GRAPH_API name another. A setting that is not https is taken only
// for a loopback host, so a token never travels in the clear off this machine.
std::string googleBase();
std::string graphBase();

// Where the Google and OneDrive services answer; a Cloudflare account names
// its own endpoint.
struct ServiceBases {
    std::string google;
    std::string graph;
};

// The store by provider, over the shared HTTP session with the provider's
// limits, as a person's accounts get it: "google", "onedrive" (with its link
// memo), "cloudflare" (with a usable endpoint; its open uploads filed in the
// upload journal); nullptr for anything else.
std::shared_ptr<StorageProvider> serviceStoreAt(const ServiceBases& bases, const SharedGroup::Account& account,
                                                FileProviderExtension::TokenFn token,
                                                FileProviderExtension::RefusedFn refused);
// The same at googleBase() and graphBase().
std::shared_ptr<StorageProvider> serviceStore(const SharedGroup::Account& account,
                                              FileProviderExtension::TokenFn token,
                                              FileProviderExtension::RefusedFn refused);

// Puts googleLogHook and oneDriveLogHook in the Google and OneDrive clients.
void installServiceLogHooks();

// The extension of one domain over the real services: what the system's
// initWithDomain: does.
std::shared_ptr<FileProviderExtension> startWithServices(platform::fileprovider::Domain domain,
                                                         std::shared_ptr<platform::fileprovider::Manager> manager);

}  // namespace tarrow
