#pragma once
// The system's copy of a domain: the items it learnt from the extension and
// the contents it took over, in a folder of its own. Thread-safe.
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/mutex.hpp"
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fileprovider/item.hpp"
#include "platform/fileprovider/types.hpp"

namespace tarrow::platform::fileprovider {

class Replica {
public:
    // `folder` is made when missing.
    explicit Replica(std::string folder);

    std::optional<ItemProperties> item(const ItemIdentifier& id) const;
    std::vector<ItemProperties> children(const ItemIdentifier& parent) const;
    std::vector<ItemProperties> all() const;

    // Adds or updates an item from an answer of the extension; contents of
    // another content version are dropped.
    void put(const ItemProperties& item);
    // Removes the item, everything below it, and their contents.
    void remove(const ItemIdentifier& id);

    // A listing (an enumeration) asked for while answers keep coming: what it
    // brings back may be stale against what the replica learnt after it
    // began, from an answer or from a listing begun later (a change
    // enumeration), so it never overwrites such newer items. Begun before the
    // listing is asked for; ends with it. What it writes is newer than
    // listings begun before it.
    class Listing {
    public:
        explicit Listing(Replica& replica);
        ~Listing();
        Listing(const Listing&) = delete;
        Listing& operator=(const Listing&) = delete;

        void put(const ItemProperties& item);
        void remove(const ItemIdentifier& id);
        // A complete listing of `parent`: children not in it are removed.
        void replaceChildren(const ItemIdentifier& parent, const std::vector<ItemProperties>& items);
        // A complete enumeration of everything: items not in it are removed,
        // except the identifiers in `keep`.
        void replaceAll(const std::vector<ItemProperties>& items, const std::vector<ItemIdentifier>& keep);

    private:
        Replica& replica_;
        std::uint64_t mark_;  // the replica's count when the listing began
    };

    // Contents.
    bool hasWhole(const ItemIdentifier& id) const;
    // Every byte of `range` is on disk.
    bool covers(const ItemIdentifier& id, Range range) const;
    std::vector<Range> ranges(const ItemIdentifier& id) const;
    std::optional<std::string> contentPath(const ItemIdentifier& id) const;
    void dropContent(const ItemIdentifier& id);
    // A fetch's answer: `item` with the whole file handed back with it, moved
    // in. Returns what is wrong with the file, "" when nothing; throws
    // std::system_error when the replica's folder cannot take it (a full
    // disk), as takePart does. A fetch answered after its item was removed
    // must not bring it back: the file is dropped and Error(noSuchItem)
    // thrown, as takePart does too.
    std::string takeWhole(const ItemProperties& item, const std::string& path);
    // A fresh path in the replica's folder for a file the system makes itself.
    std::string newFile();
    // Takes a file made at a path from newFile as the whole contents, where it
    // lies. Returns what is wrong with it, "" when nothing.
    std::string adoptWhole(const ItemIdentifier& id, const std::string& path, const std::string& contentVersion);
    // A partial fetch's answer: `item`, and the bytes of `served` copied from
    // the handed-back file at their own offsets, then the file removed. Bytes
    // already on disk for the same content version must be equal. Returns
    // what is wrong, "" when nothing; throws std::system_error when the
    // replica's file cannot be written.
    std::string takePart(const ItemProperties& item, const std::string& path, Range served);
    // Moves the contents of a created item over to its new identifier.
    void renameContent(const ItemIdentifier& from, const ItemIdentifier& to);
    // Bytes of `range` from disk; the caller checked that they are there.
    std::string read(const ItemIdentifier& id, Range range) const;

private:
    struct Content {
        std::string file;
        std::string version;
        bool whole = false;
        std::map<std::int64_t, std::int64_t> ranges;  // start -> end, merged
    };
    void putLocked(const ItemProperties& item) REQUIRES(mutex_);
    // Removes the item and everything below it but what was learnt after
    // `at` (with what is below that); the identifiers removed.
    std::set<ItemIdentifier> removeLocked(const ItemIdentifier& id, std::uint64_t at) REQUIRES(mutex_);
    // Removes one item (not its children) and its contents.
    void eraseLocked(const ItemIdentifier& id) REQUIRES(mutex_);
    void unlinkLocked(const ItemProperties& item) REQUIRES(mutex_);
    void dropContentLocked(const ItemIdentifier& id) REQUIRES(mutex_);
    // Puts a fetch's answer; throws Error(noSuchItem), with the handed-back
    // file removed, when the item is no longer held.
    void putFetchedLocked(const ItemProperties& item, const std::string& handedBack) REQUIRES(mutex_);
    std::string newFileLocked() REQUIRES(mutex_);
    // The whole contents of `id` are the file at `path`, of `size` bytes.
    void putWholeLocked(const ItemIdentifier& id, std::string path, const std::string& contentVersion,
                        std::int64_t size) REQUIRES(mutex_);
    static void addRange(Content& c, Range r);
    static bool coversLocked(const Content& c, Range r);

    std::string folder_;
    mutable Mutex mutex_;
    std::map<ItemIdentifier, ItemProperties> items_ GUARDED_BY(mutex_);
    // Identifiers by parent, so a listing or a removal costs what it touches.
    std::map<ItemIdentifier, std::set<ItemIdentifier>> kids_ GUARDED_BY(mutex_);
    std::map<ItemIdentifier, Content> contents_ GUARDED_BY(mutex_);
    std::uint64_t fileCounter_ GUARDED_BY(mutex_) = 0;
    // A logical clock ticked by answers and listings. While listings are
    // under way, each item written or removed is stamped with the version of
    // its data: an answer's own tick, or a listing's tick when it began. A
    // listing skips items stamped newer than itself (a stale read must not
    // undo a newer write); stamps are kept only while some listing under way
    // could undo them.
    std::uint64_t count_ GUARDED_BY(mutex_) = 0;
    std::map<ItemIdentifier, std::uint64_t> learnt_ GUARDED_BY(mutex_);
    std::multiset<std::uint64_t> listings_ GUARDED_BY(mutex_);  // marks of the listings under way
    // Stamps `id` with version `at`.
    void learntLocked(const ItemIdentifier& id, std::uint64_t at) REQUIRES(mutex_);
    bool newerLocked(const ItemIdentifier& id, std::uint64_t mark) const REQUIRES(mutex_);
    // A listing's put and removal; removals note every item they take away.
    void putFromLocked(const ItemProperties& item, std::uint64_t at) REQUIRES(mutex_);
    void removeFromLocked(const ItemIdentifier& id, std::uint64_t at) REQUIRES(mutex_);
};

}  // namespace tarrow::platform::fileprovider
