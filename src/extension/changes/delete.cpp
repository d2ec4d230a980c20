// Deleting an entry: every account's copy goes to that account's bin, and one
// Recently Deleted record lets the host application list it and ask for it back.
#include "extension/core/extension.hpp"
#include "platform/clock.hpp"
#include "shared/problems.hpp"

namespace tarrow {

namespace fp = platform::fileprovider;

namespace {

// The deletion itself; answers the failure Finder is to get, or null.
std::exception_ptr deleteParts(FileProviderExtension& ext, const std::string& identifier) {
    DriveIndex& index = ext.index;

    struct Plan {
        bool inBin = false;
        std::vector<std::string> pieces;
    };
    Plan plan = index.turn([&](DriveIndex::State& s) {
        Plan p;
        // A live item may also have a stale copy nested in the bin: only the
        // entry shown as the bin's copy is deleted from the bin alone.
        if (s.showsBinCopy(identifier)) {
            s.unbin(identifier);
            p.inBin = true;
            return p;
        }
        if (auto e = s.shown.find(identifier); e != s.shown.end() && e->second.isFolder)
            for (const auto& [account, remote] : s.parts(identifier))
                p.pieces.push_back(DriveIndex::makeKey(account, remote));
        if (p.pieces.empty()) p.pieces.push_back(identifier);
        return p;
    });
    if (plan.inBin) return nullptr;

    std::vector<std::string> removed;
    std::exception_ptr failure;
    for (const std::string& piece : plan.pieces) {
        try {
            auto pair = splitPair(piece);
            if (!pair) throw StorageFailure(StorageFailure::Kind::other, 0, "unknownPart");
            ext.runtime(pair->first).store->bin(pair->second);
            removed.push_back(piece);
        } catch (const StorageFailure& f) {
            if (f.kind == StorageFailure::Kind::notFound) removed.push_back(piece);
            else if (!failure) failure = std::current_exception();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }

    if (!removed.empty()) {
        auto items = index.turn([&](DriveIndex::State& s) {
            std::vector<DriveIndex::Item> out;
            for (const std::string& key : removed)
                if (auto it = s.items.find(key); it != s.items.end()) out.push_back(it->second);
            return out;
        });
        ext.recordDeleted(identifier, items);
        index.forget(removed);
    }

    if (failure) {
        auto left = static_cast<long long>(plan.pieces.size() - removed.size());
        driveLog().error("delete left %{public}ld of %{public}ld pieces behind",
                         {left, static_cast<long long>(plan.pieces.size())});
        // Finder keeps the entry after the error, but the pieces that went
        // may have changed what it is shown as.
        if (!removed.empty()) ext.signalWorkingSet();
    }
    return failure;
}

}  // namespace

void FileProviderExtension::deleteItem(const std::string& identifier, const fp::ErrorHandler& completion) {
    std::exception_ptr failure;
    try {
        try {
            Problems::clear(Problems::listFile(), {identifier});
        } catch (const std::exception& e) {
            // A stale entry is only shown; the deletion goes on.
            driveLog().error("delete: problem entry not cleared: %{public}s", {e.what()});
        }
        failure = deleteParts(*this, identifier);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) completion(replyError(failure));
    else completion(std::nullopt);
}

void FileProviderExtension::recordDeleted(const std::string& id, const std::vector<DriveIndex::Item>& items) noexcept {
    if (items.empty()) return;
    try {
        auto record = index.turn([&](DriveIndex::State& s) -> std::optional<SharedGroup::Deleted> {
            auto e = s.shown.find(id);
            if (e == s.shown.end()) return std::nullopt;
            SharedGroup::Deleted r;
            r.id = id;
            r.name = e->second.name;
            r.path = s.path(id).value_or(e->second.name);
            r.isFolder = e->second.isFolder;
            r.size = s.size(id);
            return r;
        });
        if (!record) return;
        record->at = platform::clock().now();
        for (const auto& item : items)
            record->parts.push_back({item.account, item.remote, item.remoteParent, item.name});
        SharedGroup::editDeleted(
            [&](std::vector<SharedGroup::Deleted>& list) { SharedGroup::putDeleted(list, *record); });
    } catch (...) {
        // The copies are in their bins whatever happens to the record.
        driveLog().error("Recently Deleted record for %{public}s not written", {id});
    }
}

}  // namespace tarrow
