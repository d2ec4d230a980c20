#include "platform/fileprovider/item.hpp"

#include "platform/uttype.hpp"

namespace tarrow::platform::fileprovider {

ItemProperties ItemProperties::of(const Item& item) {
    ItemProperties p;
    p.itemIdentifier = item.itemIdentifier();
    p.parentItemIdentifier = item.parentItemIdentifier();
    p.filename = item.filename();
    p.contentType = item.contentType();
    p.capabilities = item.capabilities();
    p.itemVersion = item.itemVersion();
    p.documentSize = item.documentSize();
    p.creationDate = item.creationDate();
    p.contentModificationDate = item.contentModificationDate();
    p.contentPolicy = item.contentPolicy();
    p.userInfo = item.userInfo();
    p.decorations = item.decorations();
    return p;
}

bool ItemProperties::isFolder() const { return contentType && *contentType == uttype::kFolder; }

}  // namespace tarrow::platform::fileprovider
