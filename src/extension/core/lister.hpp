#pragma once
// The enumerator the system gets for every container (the root, a folder,
// the bin, the working set), and the sync anchors that tie it to the index's
// generations.
#include <cstdint>
#include <memory>
#include <optional>

#include "extension/core/extension.hpp"
#include "platform/fileprovider/enumerator.hpp"

namespace tarrow {

// The anchor of a generation: the format number, ":" and the generation ("6:41").
platform::fileprovider::SyncAnchor makeAnchor(std::int64_t generation);
// The generation an anchor carries; nullopt for another format or any other shape.
std::optional<std::int64_t> readAnchor(const platform::fileprovider::SyncAnchor& anchor);

// Holds nothing but its three fields; every call runs as a task of its own that
// holds the extension, and invalidate stops none of them.
class Lister final : public platform::fileprovider::Enumerator, public std::enable_shared_from_this<Lister> {
public:
    Lister(std::shared_ptr<FileProviderExtension> owner, platform::fileprovider::ItemIdentifier container,
           bool byFinder);

    void invalidate() override {}
    // Every listing is one page, whatever page is asked.
    void enumerateItemsForObserver(std::shared_ptr<platform::fileprovider::EnumerationObserver> observer,
                                   platform::fileprovider::Page page) override;
    void enumerateChangesForObserver(std::shared_ptr<platform::fileprovider::ChangeObserver> observer,
                                     platform::fileprovider::SyncAnchor anchor) override;
    void currentSyncAnchorWithCompletionHandler(platform::fileprovider::SyncAnchorHandler completion) override;

    void listItems(platform::fileprovider::EnumerationObserver& observer);
    void listChanges(platform::fileprovider::ChangeObserver& observer, const platform::fileprovider::SyncAnchor& anchor);
    platform::fileprovider::SyncAnchor currentAnchor();

    const std::shared_ptr<FileProviderExtension> owner;
    const platform::fileprovider::ItemIdentifier container;
    // A person opened the container (the request was not the system's own).
    const bool byFinder;
};

}  // namespace tarrow
