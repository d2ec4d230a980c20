#pragma once
// The operating system's side of File Provider: hosts one extension for one
// domain, keeps a replica of what it enumerated, follows working-set signals,
// serves download requests, offers what a person does, and checks every
// answer of the extension against the framework's contracts.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/contract.hpp"
#include "platform/fileprovider/errors.hpp"
#include "platform/fileprovider/extension.hpp"
#include "platform/fileprovider/item.hpp"
#include "platform/fileprovider/manager.hpp"
#include "platform/fileprovider/types.hpp"

namespace tarrow::platform::fileprovider {

struct SystemOptions {
    // The system's own folder: the replica, the domain's temporary directory
    // and copies of files a person adds. Made when missing.
    std::string folder;
    // The alignment passed with every partial fetch.
    std::int64_t alignment = 4096;
    // Enumerate the working set as soon as the extension is up.
    bool enumerateAtStart = true;
    // How long the system waits for any completion handler (real seconds).
    double completionTimeout = 300;
    // Called for every broken contract (tests: fail the test). None: the
    // message goes to standard error and the process aborts.
    std::function<void(const std::string&)> onViolation;

    // Test switches.
    bool noManager = false;                // the extension gets no manager
    bool temporaryDirectoryFails = false;  // the manager's temporary directory throws
    bool servesDownloads = true;           // false: download requests are accepted, never served
};

// A download request as the manager received it.
struct DownloadRequest {
    ItemIdentifier identifier;
    std::optional<Range> range;
    bool operator==(const DownloadRequest&) const = default;
};

class System {
public:
    // Builds the extension for the domain, as the system does at start; the
    // manager is null with `noManager`.
    using ExtensionFactory =
        std::function<std::shared_ptr<ReplicatedExtension>(const Domain&, std::shared_ptr<Manager>)>;

    System(Domain domain, SystemOptions options, ExtensionFactory makeExtension);
    // Stops following signals and serving downloads, waits for work under way,
    // then invalidates the extension.
    ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    const Domain& domain() const;
    std::shared_ptr<Manager> manager() const;
    std::shared_ptr<ReplicatedExtension> extension() const;

    // ---- What a person does. The extension's errors are thrown as Error; a
    // broken contract as ContractViolation.
    // Lists a container (every page) and records the listing in the replica.
    std::vector<ItemProperties> openFolder(const ItemIdentifier& container);
    ItemProperties lookup(const ItemIdentifier& identifier);
    // The whole file, fetched unless the replica holds it.
    std::string readFile(const ItemIdentifier& identifier);
    // The path of the replica's whole copy, fetched unless held.
    std::string materialize(const ItemIdentifier& identifier);
    // Bytes [offset, offset + length) cut at the end of the file, fetched as a
    // partial fetch unless the replica holds them.
    std::string readRange(const ItemIdentifier& identifier, std::int64_t offset, std::int64_t length);
    // Image data per identifier (none when the extension gave none).
    std::map<ItemIdentifier, std::optional<std::string>> thumbnails(const std::vector<ItemIdentifier>& identifiers,
                                                                    Size size);
    ItemProperties createFolder(const ItemIdentifier& parent, const std::string& name);
    // A new file with a copy of the file at `from` as its contents.
    ItemProperties createFile(const ItemIdentifier& parent, const std::string& name, const std::string& from);
    // Any creation: `itemTemplate` gives name, parent, type and dates; its
    // identifier is replaced by a fresh one. None when the extension answered
    // with neither item nor error (allowed with mayAlreadyExist only).
    std::optional<ItemProperties> create(ItemProperties itemTemplate, std::optional<std::string> contentsFrom,
                                         CreateItemOptions options = 0);
    // Modifications answer none when the extension gave neither item nor error.
    std::optional<ItemProperties> rename(const ItemIdentifier& identifier, const std::string& name);
    std::optional<ItemProperties> move(const ItemIdentifier& identifier, const ItemIdentifier& newParent);
    // Moves into the trash container.
    std::optional<ItemProperties> trash(const ItemIdentifier& identifier);
    // New contents from a copy of the file at `from`.
    std::optional<ItemProperties> writeFile(const ItemIdentifier& identifier, const std::string& from);
    // Any modification: `wanted` is the replica's item with the changes.
    std::optional<ItemProperties> modify(const ItemIdentifier& identifier, ItemProperties wanted,
                                         ItemFields changedFields, std::optional<std::string> contentsFrom = {});
    void remove(const ItemIdentifier& identifier);
    void performAction(const std::string& actionIdentifier, const std::vector<ItemIdentifier>& identifiers);
    // Drops the replica's copy of the contents.
    void evict(const ItemIdentifier& identifier);

    // ---- What the system does by itself.
    // Enumerates the working set's changes from the stored anchor now
    // (afresh when there is none or it expired).
    void syncWorkingSet();
    // Waits until the signals and download requests received so far are served.
    void waitIdle();
    // Cancels the fetches under way and refuses new ones (a person's reads
    // and download requests alike, with Cocoa's user-cancelled error), then
    // waits until every fetch under way has answered. What they hand back
    // after this is removed, never taken; so once this returns nothing of
    // the system's writes into its folder any more and the folder may go.
    void cancelFetches();

    // ---- What tests read.
    std::optional<ItemProperties> replicaItem(const ItemIdentifier& identifier) const;
    std::vector<ItemProperties> replicaChildren(const ItemIdentifier& parent) const;
    std::vector<ItemProperties> replicaItems() const;
    std::optional<std::string> replicaFile(const ItemIdentifier& identifier) const;
    std::vector<Range> materializedRanges(const ItemIdentifier& identifier) const;
    std::optional<SyncAnchor> workingSetAnchor() const;
    std::vector<ItemIdentifier> signals() const;
    std::vector<DownloadRequest> downloadRequests() const;
    // Errors the system met in its own work (enumerations, downloads), in order.
    std::vector<std::string> backgroundErrors() const;
    int changeEnumerations() const;
    int freshEnumerations() const;
    std::vector<std::string> violations() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarrow::platform::fileprovider
