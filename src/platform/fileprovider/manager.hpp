#pragma once
// The domain's manager: what an extension may ask of the system. A domain may
// have none (the extension then gets a null pointer).
#include <functional>
#include <optional>
#include <string>

#include "platform/fileprovider/errors.hpp"
#include "platform/fileprovider/types.hpp"

namespace tarrow::platform::fileprovider {

using ErrorHandler = std::function<void(std::optional<Error>)>;

class Manager {
public:
    virtual ~Manager() = default;
    // Asks the system to enumerate the container's changes. Returns at once;
    // the completion runs later, on any thread.
    virtual void signalEnumeratorForContainerItemIdentifier(const ItemIdentifier& container,
                                                            ErrorHandler completion) = 0;
    // Asks the system to download an item whole (no range) or a byte range of
    // it through the extension's fetch entry points. Returns at once; the
    // completion runs later, on any thread.
    virtual void requestDownloadForItemWithIdentifier(const ItemIdentifier& identifier,
                                                      std::optional<Range> requestedRange,
                                                      ErrorHandler completion) = 0;
    // A folder on the domain's volume for files the extension hands back;
    // throws Error when the system cannot give one.
    virtual std::string temporaryDirectoryURL() = 0;
};

}  // namespace tarrow::platform::fileprovider
