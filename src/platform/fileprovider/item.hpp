#pragma once
// Items as the system reads them: the item protocol, a plain record of every
// property, and a template item made from such a record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/fileprovider/types.hpp"

namespace tarrow::platform::fileprovider {

// The item protocol. The three identity properties are required; the others
// are optional, and an item that does not answer one gives nullopt (or the
// stated default).
class Item {
public:
    virtual ~Item() = default;
    virtual ItemIdentifier itemIdentifier() const = 0;
    virtual ItemIdentifier parentItemIdentifier() const = 0;
    virtual std::string filename() const = 0;

    // A type identifier ("public.folder" for folders).
    virtual std::optional<std::string> contentType() const { return std::nullopt; }
    virtual ItemCapabilities capabilities() const { return capabilities::allowsAll; }
    virtual ItemVersion itemVersion() const { return {}; }
    // Bytes of a file; nullopt for folders or when unknown.
    virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
    virtual std::optional<Date> creationDate() const { return std::nullopt; }
    virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
    virtual ContentPolicy contentPolicy() const { return ContentPolicy::inherited; }
    virtual std::optional<UserInfo> userInfo() const { return std::nullopt; }
    virtual std::optional<std::vector<std::string>> decorations() const { return std::nullopt; }
};

// Every property of an item, as plain values.
struct ItemProperties {
    ItemIdentifier itemIdentifier;
    ItemIdentifier parentItemIdentifier;
    std::string filename;
    std::optional<std::string> contentType;
    ItemCapabilities capabilities = capabilities::allowsAll;
    ItemVersion itemVersion;
    std::optional<std::int64_t> documentSize;
    std::optional<Date> creationDate;
    std::optional<Date> contentModificationDate;
    ContentPolicy contentPolicy = ContentPolicy::inherited;
    std::optional<UserInfo> userInfo;
    std::optional<std::vector<std::string>> decorations;

    bool operator==(const ItemProperties&) const = default;
    // The properties an item answers now.
    static ItemProperties of(const Item& item);
    bool isFolder() const;
};

// An item whose properties are given: what the system passes to creations and
// modifications, and what tests hand back as answers.
class ItemTemplate final : public Item {
public:
    ItemTemplate() = default;
    explicit ItemTemplate(ItemProperties p) : props(std::move(p)) {}

    ItemIdentifier itemIdentifier() const override { return props.itemIdentifier; }
    ItemIdentifier parentItemIdentifier() const override { return props.parentItemIdentifier; }
    std::string filename() const override { return props.filename; }
    std::optional<std::string> contentType() const override { return props.contentType; }
    ItemCapabilities capabilities() const override { return props.capabilities; }
    ItemVersion itemVersion() const override { return props.itemVersion; }
    std::optional<std::int64_t> documentSize() const override { return props.documentSize; }
    std::optional<Date> creationDate() const override { return props.creationDate; }
    std::optional<Date> contentModificationDate() const override { return props.contentModificationDate; }
    ContentPolicy contentPolicy() const override { return props.contentPolicy; }
    std::optional<UserInfo> userInfo() const override { return props.userInfo; }
    std::optional<std::vector<std::string>> decorations() const override { return props.decorations; }

    ItemProperties props;
};

}  // namespace tarrow::platform::fileprovider
