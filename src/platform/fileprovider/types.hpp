#pragma once
// Value types of the File Provider framework stand-in: domains, requests,
// versions, field and option bits, ranges, sync anchors and pages.
#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace tarrow::platform::fileprovider {

// Raw value of an item identifier (an item key, or one of the container
// identifiers in errors.hpp).
using ItemIdentifier = std::string;

struct Domain {
    std::string identifier;
    std::string displayName;
    bool operator==(const Domain&) const = default;
};

// Who asked: the system itself, or a person through the file viewer.
struct Request {
    bool isSystemRequest = true;
    bool operator==(const Request&) const = default;
};

// Opaque bytes the extension chooses; the system only compares them.
struct ItemVersion {
    std::string contentVersion;
    std::string metadataVersion;
    bool operator==(const ItemVersion&) const = default;
};

// Which properties of an item a creation or modification carries.
using ItemFields = std::uint64_t;
namespace fields {
inline constexpr ItemFields contents = 1 << 0;
inline constexpr ItemFields filename = 1 << 1;
inline constexpr ItemFields parentItemIdentifier = 1 << 2;
inline constexpr ItemFields lastUsedDate = 1 << 3;
inline constexpr ItemFields tagData = 1 << 4;
inline constexpr ItemFields favoriteRank = 1 << 5;
inline constexpr ItemFields creationDate = 1 << 6;
inline constexpr ItemFields contentModificationDate = 1 << 7;
inline constexpr ItemFields fileSystemFlags = 1 << 8;
inline constexpr ItemFields extendedAttributes = 1 << 9;
inline constexpr ItemFields typeAndCreator = 1 << 10;
}  // namespace fields

using ItemCapabilities = std::uint64_t;
namespace capabilities {
inline constexpr ItemCapabilities allowsReading = 1 << 0;
inline constexpr ItemCapabilities allowsWriting = 1 << 1;
inline constexpr ItemCapabilities allowsReparenting = 1 << 2;
inline constexpr ItemCapabilities allowsRenaming = 1 << 3;
inline constexpr ItemCapabilities allowsTrashing = 1 << 4;
inline constexpr ItemCapabilities allowsDeleting = 1 << 5;
inline constexpr ItemCapabilities allowsEvicting = 1 << 6;
inline constexpr ItemCapabilities allowsExcludingFromSync = 1 << 7;
inline constexpr ItemCapabilities allowsAddingSubItems = allowsWriting;
inline constexpr ItemCapabilities allowsContentEnumerating = allowsReading;
// What an item that does not say is taken to allow.
inline constexpr ItemCapabilities allowsAll = allowsReading | allowsWriting | allowsReparenting |
                                              allowsRenaming | allowsTrashing | allowsDeleting;
}  // namespace capabilities

enum class ContentPolicy : std::int64_t {
    inherited = 0,
    downloadLazily = 1,
    downloadLazilyAndEvictOnRemoteUpdate = 2,
    downloadEagerlyAndKeepDownloaded = 3,
};

using CreateItemOptions = std::uint64_t;
namespace createOptions {
inline constexpr CreateItemOptions mayAlreadyExist = 1 << 0;
inline constexpr CreateItemOptions deletionConflicted = 1 << 1;
}  // namespace createOptions

using ModifyItemOptions = std::uint64_t;
namespace modifyOptions {
inline constexpr ModifyItemOptions mayAlreadyExist = 1 << 0;
}  // namespace modifyOptions

using DeleteItemOptions = std::uint64_t;
namespace deleteOptions {
inline constexpr DeleteItemOptions recursive = 1 << 0;
}  // namespace deleteOptions

using FetchContentsOptions = std::uint64_t;
namespace fetchOptions {
inline constexpr FetchContentsOptions strictVersioning = 1 << 0;
}  // namespace fetchOptions

using MaterializationFlags = std::uint64_t;
namespace materialization {
inline constexpr MaterializationFlags knownSparseRanges = 1 << 0;
}  // namespace materialization

// A byte range: location and length (signed 64-bit, as the system passes them).
struct Range {
    std::int64_t location = 0;
    std::int64_t length = 0;
    std::int64_t end() const { return location + length; }
    bool operator==(const Range&) const = default;
};

// Requested thumbnail size in points.
struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

// Opaque bytes that mark a point in an enumerator's change history.
struct SyncAnchor {
    std::string data;
    bool operator==(const SyncAnchor&) const = default;
};

// Opaque bytes that mark where an item enumeration goes on.
struct Page {
    std::string data;
    bool operator==(const Page&) const = default;
    // The pages a first enumeration starts from, by the order the system wants.
    static Page initialPageSortedByName() { return Page{std::string("\0name", 5)}; }
    static Page initialPageSortedByDate() { return Page{std::string("\0date", 5)}; }
    bool isInitial() const { return *this == initialPageSortedByName() || *this == initialPageSortedByDate(); }
};

// Values an item's user information may hold.
using UserInfoValue = std::variant<std::int64_t, std::string>;
using UserInfo = std::map<std::string, UserInfoValue>;

}  // namespace tarrow::platform::fileprovider
