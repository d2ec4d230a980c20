#pragma once
// Moving an item in its account when the parent we know may be stale.
#include <optional>
#include <string>

#include "shared/storage_provider.hpp"

namespace tarrow {

// StorageProvider::update, once more without `from` when a service that
// allows one parent refused the move because `from` is not the item's parent
// (the index was behind the account): the store then reads the parents itself.
inline RemoteItem moveReadingParents(StorageProvider& store, const std::string& id,
                                     const std::optional<std::string>& name, const std::optional<std::string>& from,
                                     const std::optional<std::string>& to) {
    try {
        return store.update(id, name, from, to);
    } catch (const StorageFailure& f) {
        if (!from || !to || f.status != 403 || f.reason != "cannotAddParent") throw;
    }
    return store.update(id, name, std::nullopt, to);
}

}  // namespace tarrow
