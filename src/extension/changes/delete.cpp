// Deleting an entry: every account's copy goes to that account's bin, and one
// Recently Deleted record lets the host application list it and ask for it back.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "extension/core/extension.hpp"
#include "platform/clock.hpp"
#include "shared/problems.hpp"

namespace tarrow {

namespace fp = platform::fileprovider;

std::vector<SharedGroup::Deleted::Part> deletedParts(const std::vector<DriveIndex::Item>& items) {
    std::vector<SharedGroup::Deleted::Part> parts;
    for (const auto& item : items)
        parts.push_back({std::string(item.account()), std::string(item.remote()), std::string(item.remoteParent()), item.name});
    return parts;
}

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

// The record of shown entry `id` naming `items`, put first in
// "deleted.json"; no record when there is nothing to record.
struct Recording {
    std::optional<SharedGroup::Deleted> record;
    bool written = false;
    std::string why;  // of a record not written
};

Recording putRecord(DriveIndex& index, const std::string& id, const std::vector<DriveIndex::Item>& items) {
    Recording r;
    if (items.empty()) return r;
    r.record = index.turn([&](DriveIndex::State& s) { return deletedRecordOf(s, id); });
    if (!r.record) return r;
    r.record->at = platform::clock().now();
    r.record->parts = deletedParts(items);
    errno = 0;
    r.written = SharedGroup::editDeleted(
        [&](std::vector<SharedGroup::Deleted>& list) { SharedGroup::putDeleted(list, *r.record); });
    if (!r.written) r.why = errno ? std::strerror(errno) : "unknown reason";
    return r;
}

}  // namespace

std::exception_ptr FileProviderExtension::deleteParts(const std::string& identifier) {
    struct Plan {
        bool inBin = false;
        // What the index holds of each piece, read before anything moves: the
        // change feed may see a piece gone from its account, and take it out
        // of the index, while the next piece's bin call runs.
        std::vector<BinPiece> pieces;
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
        std::vector<std::string> keys;
        if (auto e = s.shown.find(identifier); e != s.shown.end() && e->second.isFolder)
            for (const auto& [account, remote] : s.parts(identifier))
                keys.push_back(DriveIndex::makeKey(account, remote));
        if (keys.empty()) keys.push_back(identifier);
        for (std::string& key : keys) {
            auto it = s.items.find(key);
            p.pieces.push_back({std::move(key), it == s.items.end() ? std::nullopt : std::optional(it->second)});
        }
        return p;
    });
    if (plan.inBin) return nullptr;

    // Each piece leaves the index as soon as it is binned, so that the feed
    // never takes a piece of ours for one deleted elsewhere.
    auto done = binPieces(identifier, plan.pieces, OnFailure::goOn,
                          [&](const std::string& key) { index.forget({key}); });

    if (done.failure) {
        auto left = static_cast<long long>(plan.pieces.size() - done.binned.size());
        driveLog().error("delete left %{public}ld of %{public}ld pieces behind",
                         {left, static_cast<long long>(plan.pieces.size())});
        // Finder keeps the entry after the error, but the pieces that went
        // may have changed what it is shown as.
        if (!done.binned.empty()) signalWorkingSet();
    }
    return done.failure;
}

void FileProviderExtension::deleteItem(const std::string& identifier, const fp::ErrorHandler& completion) {
    std::exception_ptr failure;
    try {
        try {
            Problems::clear(Problems::listFile(), {identifier});
        } catch (const std::exception& e) {
            // A stale entry is only shown; the deletion goes on.
            driveLog().error("delete: problem entry not cleared: %{public}s", {e.what()});
        }
        failure = deleteParts(identifier);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) completion(replyError(failure));
    else completion(std::nullopt);
}

FileProviderExtension::Binning FileProviderExtension::binPieces(
    const std::string& id, const std::vector<BinPiece>& pieces, OnFailure onFailure,
    const std::function<void(const std::string& key)>& binned) {
    std::vector<DriveIndex::Item> planned;
    for (const auto& piece : pieces)
        if (piece.item) planned.push_back(*piece.item);

    // The record goes first: a move into the bins that the host could not
    // list, nor ask back, must not happen at all.
    Recording recording;
    try {
        recording = putRecord(index, id, planned);
    } catch (...) {
        driveLog().error("Recently Deleted record for %{public}s not written (%{public}s); nothing binned",
                         {id, failureText(std::current_exception())});
        return {{}, std::current_exception()};
    }
    if (recording.record && !recording.written) {
        // The system hears only "could not write": the reason is in the log.
        driveLog().error("Recently Deleted record for %{public}s not written (%{public}s); nothing binned",
                         {id, recording.why});
        return {{}, std::make_exception_ptr(fp::Error::cocoa(fp::fileWriteUnknown))};
    }

    Binning out;
    std::vector<DriveIndex::Item> binnedItems;
    for (const auto& piece : pieces) {
        bool gone = false;
        try {
            auto pair = splitPair(piece.key);
            if (!pair) throw StorageFailure(StorageFailure::Kind::other, 0, "unknownPart");
            runtime(pair->first).store->bin(pair->second);
            gone = true;
        } catch (const StorageFailure& f) {
            if (f.kind == StorageFailure::Kind::notFound) gone = true;
            else if (!out.failure) out.failure = std::current_exception();
        } catch (...) {
            if (!out.failure) out.failure = std::current_exception();
        }
        if (!gone) {
            if (onFailure == OnFailure::stop) break;
            continue;
        }
        out.binned.push_back(piece.key);
        if (piece.item) binnedItems.push_back(*piece.item);
        if (binned) binned(piece.key);
    }

    // The record names what is in the bins, no more.
    if (recording.record && binnedItems.size() != planned.size()) {
        const Date at = recording.record->at;
        const bool written = SharedGroup::editDeleted([&](std::vector<SharedGroup::Deleted>& list) {
            auto ours = std::find_if(list.begin(), list.end(),
                                     [&](const SharedGroup::Deleted& d) { return d.id == id && d.at == at; });
            if (ours == list.end()) return;
            if (binnedItems.empty()) list.erase(ours);
            else ours->parts = deletedParts(binnedItems);
        });
        if (!written) driveLog().error("Recently Deleted record for %{public}s names pieces left behind", {id});
    }
    return out;
}

void FileProviderExtension::recordDeleted(const std::string& id, const std::vector<DriveIndex::Item>& items) noexcept {
    try {
        auto recording = putRecord(index, id, items);
        if (!recording.record || recording.written) return;
    } catch (...) {
    }
    // The copies are in their bins whatever happens to the record.
    driveLog().error("Recently Deleted record for %{public}s not written", {id});
}

}  // namespace tarrow
