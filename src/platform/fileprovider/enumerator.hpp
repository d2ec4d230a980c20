#pragma once
// Enumerators and the observers the system hands them. Every observer call
// may come from any thread; each enumeration ends with exactly one finish call.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fileprovider/errors.hpp"
#include "platform/fileprovider/item.hpp"
#include "platform/fileprovider/types.hpp"

namespace tarrow::platform::fileprovider {

using ItemList = std::vector<std::shared_ptr<const Item>>;

// Receives one page of a container's items.
class EnumerationObserver {
public:
    virtual ~EnumerationObserver() = default;
    virtual void didEnumerateItems(ItemList items) = 0;
    // Ends the page; `nextPage` names the page to ask for next, none when this was the last.
    virtual void finishEnumeratingUpToPage(std::optional<Page> nextPage) = 0;
    virtual void finishEnumeratingWithError(Error error) = 0;
};

// Receives the changes since a sync anchor.
class ChangeObserver {
public:
    virtual ~ChangeObserver() = default;
    virtual void didUpdateItems(ItemList items) = 0;
    virtual void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) = 0;
    virtual void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) = 0;
    // -1002 (sync anchor expired) makes the system enumerate the container afresh.
    virtual void finishEnumeratingWithError(Error error) = 0;
};

using SyncAnchorHandler = std::function<void(std::optional<SyncAnchor>)>;

class Enumerator {
public:
    virtual ~Enumerator() = default;
    virtual void invalidate() = 0;
    virtual void enumerateItemsForObserver(std::shared_ptr<EnumerationObserver> observer, Page page) = 0;
    virtual void enumerateChangesForObserver(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) = 0;
    virtual void currentSyncAnchorWithCompletionHandler(SyncAnchorHandler completion) = 0;
};

}  // namespace tarrow::platform::fileprovider
