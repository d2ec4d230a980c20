// Repeated creates: the upload journal's keys of a new file, waiting while
// another upload of it runs, and answering with a file already sent.
#include <cmath>

#include "extension/core/extension.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/tasks.hpp"
#include "platform/text.hpp"
#include "shared/problems.hpp"
#include "shared/upload_journal.hpp"

namespace tarrow {

namespace fp = platform::fileprovider;

namespace {
constexpr double kBusyWait = 2;
}

std::vector<std::string> FileProviderExtension::journalKeys(const fp::Item& itemTemplate, const std::string& parent,
                                                            std::int64_t size) {
    std::string modified = "-";
    if (auto date = itemTemplate.contentModificationDate())
        modified = std::to_string(std::llround(platform::unixFromDate(*date) * 1000));
    return {"id:" + itemTemplate.itemIdentifier(),
            "file:" + parent + "/" + platform::text::nfc(itemTemplate.filename()) + "|" + std::to_string(size) + "|" +
                modified};
}

std::optional<DriveIndex::Shown> FileProviderExtension::consultJournal(const std::vector<std::string>& keys,
                                                                      const std::string& name, std::int64_t size,
                                                                      const std::string& parent) {
    const std::int32_t pid = platform::process::ownPid();
    for (;;) {
        const Date now = platform::clock().now();
        auto look = UploadJournal::edit(
            [&](UploadJournal::Map& journal) { return UploadJournal::look(journal, now, keys, pid, UploadJournal::isAlive); });
        switch (look.kind) {
            case UploadJournal::Look::Kind::goAhead: {
                // A sender stopped after the service had the whole file, but
                // before it could file it: sending it again makes a second copy.
                if (!look.takenOver) return std::nullopt;
                std::optional<LeftBehind> left;
                std::optional<DriveIndex::Shown> shown;
                try {
                    left = leftBehind(name, size, parent);
                    if (left) shown = uploadedItem(left->account, left->item.id, left->into);
                } catch (...) {
                    // The keys name this process now: they must not make the next try wait.
                    UploadJournal::forget(keys);
                    throw;
                }
                if (!shown) return std::nullopt;
                const Date at = platform::clock().now();
                UploadJournal::edit([&](UploadJournal::Map& journal) {
                    UploadJournal::finish(journal, keys, at, left->account, left->item.id, left->into);
                });
                driveLog().notice("%{public}s: found in %{public}s as a stopped upload left it",
                                  {name, left->account});
                return shown;
            }
            case UploadJournal::Look::Kind::busy:
                platform::sleepFor(kBusyWait);
                break;
            case UploadJournal::Look::Kind::alreadySent:
                if (auto shown = uploadedItem(look.account, look.remote, look.into)) return shown;
                UploadJournal::forget(keys);
                break;
        }
    }
}

std::optional<FileProviderExtension::LeftBehind> FileProviderExtension::leftBehind(const std::string& name,
                                                                                  std::int64_t size,
                                                                                  const std::string& parent) {
    for (const auto& [account, folder] : index.parts(parent)) {
        std::vector<RemoteItem> listing;
        try {
            listing = runtime(account).store->children(folder);
        } catch (const platform::Cancelled&) {
            throw;
        } catch (...) {
            continue;  // this account cannot tell; the file is sent again if no other has it
        }
        for (auto& item : listing)
            if (!item.isFolder && item.size == size && platform::text::canonicallyEqual(item.name, name))
                return LeftBehind{account, std::move(item), folder};
    }
    return std::nullopt;
}

std::optional<DriveIndex::Shown> FileProviderExtension::uploadedItem(const std::string& account,
                                                                     const std::string& remote,
                                                                     const std::string& into) {
    const std::string key = DriveIndex::makeKey(account, remote);
    auto shownLive = [&](DriveIndex::State& s) -> std::optional<DriveIndex::Shown> {
        auto it = s.shown.find(key);
        if (it == s.shown.end() || it->second.parent == DriveIndex::kTrash) return std::nullopt;
        return it->second;
    };
    bool known = false;
    auto found = index.turn([&](DriveIndex::State& s) {
        known = s.shown.contains(key);
        return shownLive(s);
    });
    if (known) return found;

    // Sent by another process of the extension: the account still has it, the index does not yet.
    RemoteItem item;
    try {
        item = runtime(account).store->item(remote);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (...) {
        return std::nullopt;
    }
    const std::string parent = item.parent.value_or(into);
    bool changed = false;
    found = index.turn([&](DriveIndex::State& s) {
        s.local[key] = platform::clock().now();
        s.put(account, item, parent);
        changed = s.refresh(true);
        return shownLive(s);
    });
    if (changed) signalWorkingSet();
    return found;
}

}  // namespace tarrow
