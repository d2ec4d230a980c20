// Repeated creates: the upload journal's keys of a new file, waiting while
// another upload of it runs, and answering with a file already sent.
#include <algorithm>
#include <charconv>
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
// The start of a key that names a file by its place, name, size and date.
constexpr std::string_view kFileKey = "file:";
}  // namespace

std::vector<std::string> FileProviderExtension::journalKeys(const fp::Item& itemTemplate, const std::string& parent,
                                                            std::int64_t size) {
    std::string modified = "-";
    if (auto date = itemTemplate.contentModificationDate())
        modified = std::to_string(std::llround(platform::unixFromDate(*date) * 1000));
    return {"id:" + itemTemplate.itemIdentifier(),
            std::string(kFileKey) + parent + "/" + platform::text::nfc(itemTemplate.filename()) + "|" +
                std::to_string(size) + "|" + modified};
}

namespace {

// What a file key names: its parent, name and size.
struct KeyedFile {
    std::string parent, name;
    std::int64_t size = 0;
};

std::optional<KeyedFile> keyedFile(std::string_view key) {
    if (!key.starts_with(kFileKey)) return std::nullopt;
    key.remove_prefix(kFileKey.size());
    // From the end: a name may hold "|", a parent may hold "/".
    const auto timeBar = key.rfind('|');
    if (timeBar == key.npos) return std::nullopt;
    const auto sizeBar = key.rfind('|', timeBar == 0 ? 0 : timeBar - 1);
    if (sizeBar == key.npos || sizeBar == timeBar) return std::nullopt;
    const auto slash = key.rfind('/', sizeBar);
    if (slash == key.npos) return std::nullopt;
    KeyedFile out;
    const auto sizeText = key.substr(sizeBar + 1, timeBar - sizeBar - 1);
    auto [end, error] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), out.size);
    if (error != std::errc() || end != sizeText.data() + sizeText.size()) return std::nullopt;
    out.parent = std::string(key.substr(0, slash));
    out.name = std::string(key.substr(slash + 1, sizeBar - slash - 1));
    return out;
}

}  // namespace

void FileProviderExtension::settleStoppedSends() {
    // One send is filed under its keys with one entry: the keys of each are
    // gathered by that entry.
    struct Send {
        UploadJournal::Entry entry;
        std::vector<std::string> keys;
        std::optional<KeyedFile> file;
    };
    const std::int32_t own = platform::process::ownPid();
    auto stopped = UploadJournal::edit([&](UploadJournal::Map& journal) {
        std::vector<Send> out;
        for (const auto& [key, entry] : journal) {
            if (!entry.sending || entry.pid == own || UploadJournal::isAlive(entry.pid)) continue;
            // Open multipart uploads are ended on their endpoints first.
            if (!key.starts_with("id:") && !key.starts_with(kFileKey)) continue;
            auto send = std::find_if(out.begin(), out.end(), [&](const Send& s) { return s.entry == entry; });
            if (send == out.end()) send = out.insert(out.end(), Send{entry, {}, {}});
            send->keys.push_back(key);
            if (!send->file) send->file = keyedFile(key);
        }
        return out;
    });
    // The accounts' top folders, where a file sent to the top is looked for.
    if (!stopped.empty()) loadRuntimes();
    for (const auto& send : stopped) {
        std::optional<LeftBehind> left;
        try {
            if (send.file) left = leftBehind(send.file->name, send.file->size, send.file->parent);
        } catch (const platform::Cancelled&) {
            throw;
        } catch (...) {
            driveLog().error("a stopped upload not looked for: %{public}s", {failureText(std::current_exception())});
            continue;  // looked for again by a repeat, or next time
        }
        const Date at = platform::clock().now();
        UploadJournal::edit([&](UploadJournal::Map& journal) {
            // A repeat may have taken keys over meanwhile: those are its own.
            std::vector<std::string> keys;
            for (const auto& key : send.keys)
                if (const auto* now = journal.find(key); now && *now == send.entry) keys.push_back(key);
            if (left) return UploadJournal::finish(journal, keys, at, left->account, left->item.id, left->into);
            for (const auto& key : keys) journal.erase(key);
        });
        if (left)
            driveLog().notice("%{public}s: found in %{public}s as a stopped upload left it",
                              {send.file->name, left->account});
    }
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
