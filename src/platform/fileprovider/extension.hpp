#pragma once
// What an extension serves the system. Every entry point returns at once and
// answers through its completion handler, exactly once, from any thread.
// Entry points that return a Progress finish it only after the completion.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/enumerator.hpp"
#include "platform/fileprovider/errors.hpp"
#include "platform/fileprovider/item.hpp"
#include "platform/fileprovider/manager.hpp"
#include "platform/fileprovider/progress.hpp"
#include "platform/fileprovider/types.hpp"

namespace tarrow::platform::fileprovider {

using ItemPtr = std::shared_ptr<const Item>;
using ProgressPtr = std::shared_ptr<Progress>;

// (item, error): exactly one of them.
using ItemHandler = std::function<void(ItemPtr, std::optional<Error>)>;
// (file path, item, error): the file and the item, or the error. The file
// belongs to the system once handed over.
using FetchHandler = std::function<void(std::optional<std::string>, ItemPtr, std::optional<Error>)>;
// (file path, item, range served, flags, error): the file holds the served
// range's bytes at their own offsets.
using PartialFetchHandler =
    std::function<void(std::optional<std::string>, ItemPtr, Range, MaterializationFlags, std::optional<Error>)>;
// (item, fields still to apply, should fetch content, error).
using ItemChangeHandler = std::function<void(ItemPtr, ItemFields, bool, std::optional<Error>)>;
// (identifier, image data, error), once per asked identifier.
using ThumbnailHandler =
    std::function<void(const ItemIdentifier&, std::optional<std::string>, std::optional<Error>)>;

// The replicated extension with its enumerators.
class ReplicatedExtension {
public:
    virtual ~ReplicatedExtension() = default;

    // The system is done with the extension; work already started may still answer.
    virtual void invalidate() = 0;

    virtual ProgressPtr itemForIdentifier(const ItemIdentifier& identifier, Request request,
                                          ItemHandler completion) = 0;
    // Throws Error when there is no enumerator for the container.
    virtual std::shared_ptr<Enumerator> enumeratorForContainerItemIdentifier(const ItemIdentifier& container,
                                                                             Request request) = 0;
    virtual ProgressPtr fetchContentsForItemWithIdentifier(const ItemIdentifier& identifier,
                                                           std::optional<ItemVersion> requestedVersion,
                                                           Request request, FetchHandler completion) = 0;
    // `contents` is the path of the new item's file, none for a folder or an empty creation.
    virtual ProgressPtr createItemBasedOnTemplate(ItemPtr itemTemplate, ItemFields fields,
                                                  std::optional<std::string> contents, CreateItemOptions options,
                                                  Request request, ItemChangeHandler completion) = 0;
    virtual ProgressPtr modifyItem(ItemPtr item, ItemVersion baseVersion, ItemFields changedFields,
                                   std::optional<std::string> contents, ModifyItemOptions options,
                                   Request request, ItemChangeHandler completion) = 0;
    virtual ProgressPtr deleteItemWithIdentifier(const ItemIdentifier& identifier, ItemVersion baseVersion,
                                                 DeleteItemOptions options, Request request,
                                                 ErrorHandler completion) = 0;
};

// Byte ranges of a file instead of the whole.
class PartialContentFetching {
public:
    virtual ~PartialContentFetching() = default;
    // The answer must cover `minimalRange` (up to the end of the file), start
    // and end on multiples of `alignment` (the end may be the file's end).
    virtual ProgressPtr fetchPartialContentsForItemWithIdentifier(const ItemIdentifier& identifier,
                                                                  ItemVersion requestedVersion, Request request,
                                                                  Range minimalRange, std::int64_t alignment,
                                                                  FetchContentsOptions options,
                                                                  PartialFetchHandler completion) = 0;
};

class Thumbnailing {
public:
    virtual ~Thumbnailing() = default;
    // One per-thumbnail answer for every identifier, then the completion.
    virtual ProgressPtr fetchThumbnailsForItemIdentifiers(std::vector<ItemIdentifier> identifiers, Size size,
                                                          ThumbnailHandler perThumbnailCompletion,
                                                          ErrorHandler completion) = 0;
};

class CustomAction {
public:
    virtual ~CustomAction() = default;
    virtual ProgressPtr performActionWithIdentifier(const std::string& actionIdentifier,
                                                    std::vector<ItemIdentifier> itemIdentifiers,
                                                    ErrorHandler completion) = 0;
};

}  // namespace tarrow::platform::fileprovider
