// Deleting an entry: every account's copy goes to that account's bin, and one
// Recently Deleted record lets the host application list it and ask for it back.
#include <algorithm>

#include "extension/core/extension.hpp"
#include "platform/clock.hpp"
#include "shared/problems.hpp"

namespace tarrow {

namespace fp = platform::fileprovider;

namespace {

// The record of a shown entry as it stands, without its time and parts; none
// when the tree does not show the id.
std::optional<SharedGroup::Deleted> deletedRecordOf(const DriveIndex::State& s, const std::string& id) {
    auto e = s.shown.find(id);
    if (e == s.shown.end()) return std::nullopt;
    SharedGroup::Deleted r;
    r.id = id;
    r.name = e->second.name;
    r.path = s.path(id).value_or(e->second.name);
    r.isFolder = e->second.isFolder;
    r.size = s.size(id);
    return r;
}

std::vector<SharedGroup::Deleted::Part> deletedParts(const std::vector<DriveIndex::Item>& items) {
    std::vector<SharedGroup::Deleted::Part> parts;
    for (const auto& item : items) parts.push_back({item.account, item.remote, item.remoteParent, item.name});
    return parts;
}

// The deletion itself; answers the failure Finder is to get, or null.
std::exception_ptr deleteParts(FileProviderExtension& ext, const std::string& identifier) {
    DriveIndex& index = ext.index;

    struct Plan {
        bool inBin = false;
        std::vector<std::string> pieces;
        // What the index holds of each piece, read before anything moves: the
        // change feed may see a piece gone from its account, and take it out
        // of the index, while the next piece's bin call runs.
        std::vector<std::optional<DriveIndex::Item>> items;
        std::optional<SharedGroup::Deleted> record;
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
        for (const std::string& piece : p.pieces) {
            auto it = s.items.find(piece);
            p.items.push_back(it == s.items.end() ? std::nullopt : std::optional(it->second));
        }
        p.record = deletedRecordOf(s, identifier);
        return p;
    });
    if (plan.inBin) return nullptr;

    std::vector<DriveIndex::Item> planned;
    for (const auto& item : plan.items)
        if (item) planned.push_back(*item);
    // The record goes first: a deletion the host could not list, nor ask
    // back, must not happen at all.
    std::optional<SharedGroup::Deleted> record;
    if (plan.record && !planned.empty()) {
        record = std::move(plan.record);
        record->at = platform::clock().now();
        record->parts = deletedParts(planned);
        if (!SharedGroup::editDeleted(
                [&](std::vector<SharedGroup::Deleted>& list) { SharedGroup::putDeleted(list, *record); })) {
            driveLog().error("delete failed: Recently Deleted record for %{public}s not written", {identifier});
            return std::make_exception_ptr(fp::Error::cocoa(fp::fileWriteUnknown));
        }
    }

    std::vector<DriveIndex::Item> removedItems;
    std::size_t removed = 0;
    std::exception_ptr failure;
    for (std::size_t i = 0; i < plan.pieces.size(); ++i) {
        const std::string& piece = plan.pieces[i];
        bool gone = false;
        try {
            auto pair = splitPair(piece);
            if (!pair) throw StorageFailure(StorageFailure::Kind::other, 0, "unknownPart");
            ext.runtime(pair->first).store->bin(pair->second);
            gone = true;
        } catch (const StorageFailure& f) {
            if (f.kind == StorageFailure::Kind::notFound) gone = true;
            else if (!failure) failure = std::current_exception();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        if (!gone) continue;
        ++removed;
        if (plan.items[i]) removedItems.push_back(*plan.items[i]);
        // Out of the index at once, so that the feed never takes a piece of
        // ours for one deleted elsewhere.
        index.forget({piece});
    }

    // The record names what is in the bins, no more.
    if (record && removedItems.size() != planned.size()) {
        const bool written = SharedGroup::editDeleted([&](std::vector<SharedGroup::Deleted>& list) {
            auto ours = std::find_if(list.begin(), list.end(), [&](const SharedGroup::Deleted& d) {
                return d.id == identifier && d.at == record->at;
            });
            if (ours == list.end()) return;
            if (removedItems.empty()) list.erase(ours);
            else ours->parts = deletedParts(removedItems);
        });
        if (!written)
            driveLog().error("Recently Deleted record for %{public}s names pieces left behind", {identifier});
    }

    if (failure) {
        auto left = static_cast<long long>(plan.pieces.size() - removed);
        driveLog().error("delete left %{public}ld of %{public}ld pieces behind",
                         {left, static_cast<long long>(plan.pieces.size())});
        // Finder keeps the entry after the error, but the pieces that went
        // may have changed what it is shown as.
        if (removed > 0) ext.signalWorkingSet();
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
        auto record = index.turn([&](DriveIndex::State& s) { return deletedRecordOf(s, id); });
        if (!record) return;
        record->at = platform::clock().now();
        record->parts = deletedParts(items);
        if (SharedGroup::editDeleted(
                [&](std::vector<SharedGroup::Deleted>& list) { SharedGroup::putDeleted(list, *record); }))
            return;
    } catch (...) {
    }
    // The copies are in their bins whatever happens to the record.
    driveLog().error("Recently Deleted record for %{public}s not written", {id});
}

}  // namespace tarrow
