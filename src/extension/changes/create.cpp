// Creating folders and files: the same-name folder answer, the uploads-paused
// gate, the journal, the account loop, and the two endings.
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <system_error>

#include "extension/changes/placement.hpp"
#include "extension/core/extension.hpp"
#include "platform/clock.hpp"
#include "platform/fileprovider/errors.hpp"
#include "platform/files.hpp"
#include "platform/tasks.hpp"
#include "platform/text.hpp"
#include "platform/uttype.hpp"
#include "platform/uuid.hpp"
#include "shared/activity_feed.hpp"
#include "shared/problems.hpp"
#include "shared/upload_journal.hpp"

namespace tarrow {

namespace fp = platform::fileprovider;
using Item = FileProviderExtension::Item;

namespace {

std::string reasonWord(StorageFailure::Kind kind) {
    return kind == StorageFailure::Kind::unauthorized ? "wants a sign-in" : "refuses the name";
}

// The empty file made for a creation without contents: gone before the
// system hears the answer, and in any case once the creation ends.
struct TempFile {
    std::string path;  // "" when none was made
    void remove() {
        if (!path.empty()) platform::files::removeFile(path);
        path.clear();
    }
    ~TempFile() { remove(); }
};

// This creation's turn at a folder name; the next creation of that name
// waits for it to end and then finds the folder made.
struct FolderTurn {
    platform::Mutex* lock = nullptr;
    std::map<std::string, std::shared_future<void>>* creating PT_GUARDED_BY(lock) = nullptr;
    std::string key;
    std::promise<void> ended;
    ~FolderTurn() {
        if (!lock) return;
        {
            platform::MutexLock g(*lock);
            creating->erase(key);
        }
        ended.set_value();
    }
};

}  // namespace

std::string FileProviderExtension::emptyTempFile() {
    const std::string path = platform::files::joinPath(platform::files::temporaryFolder(), platform::newUUID());
    // Written through a fresh file and renamed into place: whatever another
    // user put at that name is replaced, never followed or written into.
    if (!platform::files::atomicWrite(path, std::string_view{}, 0600))
        throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot make an empty file");
    return path;
}

std::optional<std::int64_t> FileProviderExtension::fileSize(const std::string& path) {
    auto size = platform::files::fileSize(path);
    if (!size) return std::nullopt;
    return static_cast<std::int64_t>(*size);
}

void FileProviderExtension::createTask(const fp::ItemPtr& itemTemplate, fp::CreateItemOptions options,
                                       const fp::ItemChangeHandler& completion,
                                       const std::optional<std::string>& contents) noexcept {
    const fp::Item& t = *itemTemplate;
    const std::string templateParent = t.parentItemIdentifier();
    const std::string parent = templateParent == fp::kRootContainerItemIdentifier ? std::string() : templateParent;
    const auto type = t.contentType();
    const bool isFolder = type && *type == platform::uttype::kFolder;
    const std::string name = t.filename();
    const std::string problemId = "new:" + parent + "/" + name;
    const bool mayAlreadyExist = (options & fp::createOptions::mayAlreadyExist) != 0;

    TempFile temp;
    bool answered = false;
    auto reply = [&](fp::ItemPtr item, std::optional<fp::Error> error) {
        temp.remove();
        answered = true;
        completion(std::move(item), 0, false, std::move(error));
    };
    auto answer = [&](const DriveIndex::Shown& entry) {
        reply(std::make_shared<const Item>(Item::fromShown(entry)), std::nullopt);
    };
    // Clearing is a courtesy to the person: the item exists either way.
    auto clearProblem = [&] {
        try {
            Problems::clear(Problems::listFile(), {problemId});
        } catch (const std::exception& e) {
            driveLog().error("create: problem entry not cleared: %{public}s", {e.what()});
        }
    };

    // What the failure ending needs to know of how far the creation got.
    std::vector<std::string> keys;
    bool journalHeld = false;  // the keys mark this creation as sending
    std::string eventId;
    bool sending = false;
    std::int64_t size = 0;

    auto fail = [&](std::exception_ptr error) {
        driveLog().error("create failed: %{public}s", {failureText(error)});
        try {
            if (journalHeld) UploadJournal::forget(keys);
            if (sending) ActivityFeed::remove(eventId);
        } catch (const std::exception& e) {
            driveLog().error("create: clean-up after the failure: %{public}s", {e.what()});
        }
        if (templateParent != fp::kTrashContainerItemIdentifier) noteProblem(error, problemId, name, parent, size);
        reply(nullptr, replyError(error));
    };

    try {
        if (!isFolder && !(mayAlreadyExist && !contents)) {
            try {
                checkUploadsPaused("a new file");
            } catch (...) {
                reply(nullptr, replyError(std::current_exception()));
                return;
            }
        }
        if (mayAlreadyExist && !contents && !isFolder) {
            reply(nullptr, std::nullopt);
            return;
        }

        std::string local;
        std::optional<std::string> path;
        std::optional<FolderTurn> folderTurn;
        if (isFolder) {
            const std::string folded = platform::text::folded(name);
            const std::string key = parent + "|" + folded;
            for (;;) {
                std::shared_future<void> other;
                {
                    platform::MutexLock g(foldersLock);
                    if (auto it = foldersCreating.find(key); it != foldersCreating.end()) {
                        other = it->second;
                    } else {
                        folderTurn.emplace();
                        foldersCreating.emplace(key, folderTurn->ended.get_future().share());
                        folderTurn->lock = &foldersLock;
                        folderTurn->creating = &foldersCreating;
                        folderTurn->key = key;
                        break;
                    }
                }
                other.wait();
            }
            for (const auto& entry : index.children(parent)) {
                if (entry.isFolder && platform::text::folded(entry.name) == folded) {
                    answer(entry);
                    return;
                }
            }
        } else {
            if (contents) {
                local = *contents;
            } else {
                temp.path = emptyTempFile();
                local = temp.path;
            }
            size = fileSize(local).value_or(0);
            keys = journalKeys(t, parent, size);
            if (auto sent = consultJournal(keys, name, size, parent)) {
                driveLog().notice("a repeated create answered with the file already uploaded");
                clearProblem();
                answer(*sent);
                return;
            }
            journalHeld = true;
        }

        eventId = "u-" + platform::newUUID();
        // What the account choice, the folder and the activity need of the
        // parent, in one turn: every turn may wait behind another creation's.
        auto [parentPath, parts] = index.turn([&](DriveIndex::State& s) {
            return std::pair{isFolder ? std::nullopt : s.path(parent), s.parts(parent)};
        });
        if (!isFolder) path = pathUnder(name, parentPath);

        std::set<std::string> tried;
        std::optional<StorageFailure> firstRefusal;
        std::string account, into;
        std::optional<RemoteItem> made;
        while (!made) {
            Runtime rt;
            try {
                rt = pickRuntime(size, name, parts, tried);
            } catch (...) {
                fail(firstRefusal ? std::make_exception_ptr(*firstRefusal) : std::current_exception());
                return;
            }
            account = rt.account.key;
            // The failure's own line cannot say which account the item was
            // for; one whose folder could not be made has said so already.
            bool inFolder = false;
            auto noteNotMade = [&](std::exception_ptr error) {
                if (inFolder)
                    driveLog().error("create: not made in %{public}s: %{public}s", {account, failureText(error)});
            };
            try {
                try {
                    auto held = parent.empty() ? std::nullopt : partIn(parts, account);
                    into = held ? *held : ensureFolder(account, parent);
                } catch (...) {
                    driveLog().error("create: no folder for it in %{public}s: %{public}s",
                                     {account, failureText(std::current_exception())});
                    throw;
                }
                inFolder = true;
                if (isFolder) {
                    made = rt.store->makeFolder(name, into);
                } else {
                    struct Mark {
                        bool& sending;
                        ~Mark() { sending = true; }
                    } mark{sending};
                    made = rt.store->upload(local, name, into, std::nullopt, t.contentModificationDate(),
                                            uploadProgress(eventId, name, size, path));
                }
            } catch (const StorageFailure& f) {
                switch (f.kind) {
                    case StorageFailure::Kind::quota:
                        markFull(account);
                        tried.insert(account);
                        driveLog().notice("%{public}s is full; trying another account", {account});
                        continue;
                    case StorageFailure::Kind::unauthorized:
                    case StorageFailure::Kind::nameNotAllowed:
                        if (!firstRefusal) firstRefusal = f;
                        tried.insert(account);
                        if (sending) ActivityFeed::remove(eventId);
                        driveLog().notice("%{public}s %{public}s; trying another account", {account, reasonWord(f.kind)});
                        continue;
                    default:
                        noteNotMade(std::current_exception());
                        throw;
                }
            } catch (const platform::Cancelled&) {
                throw;
            } catch (...) {
                noteNotMade(std::current_exception());
                throw;
            }
        }

        if (!isFolder) {
            const Date now = platform::clock().now();
            UploadJournal::edit([&](UploadJournal::Map& journal) {
                UploadJournal::finish(journal, keys, now, account, made->id, into);
            });
        }

        const std::string key = DriveIndex::makeKey(account, made->id);
        bool changed = false;
        auto entry = index.turn([&](DriveIndex::State& s) -> std::optional<DriveIndex::Shown> {
            s.local[key] = platform::clock().now();
            s.put(account, *made, into);
            changed = s.refresh(true);
            // A folder merged into one of the same name in another account is
            // shown under the id of the entry it joined.
            auto joined = s.lead.find(key);
            auto it = s.shown.find(joined != s.lead.end() ? joined->second.view() : std::string_view(key));
            if (it == s.shown.end()) it = s.shown.find(key);
            if (it == s.shown.end()) return std::nullopt;
            return it->second;
        });
        if (changed) signalWorkingSet();
        if (!entry) {
            driveLog().error("create: made in %{public}s but not in the drive's list (parent %{public}s)",
                             {account, into});
            fail(std::make_exception_ptr(fp::Error(fp::noSuchItem)));
            return;
        }
        driveLog().notice("created %{public}s in %{public}s", {std::string(isFolder ? "folder" : "file"), account});
        clearProblem();
        answer(*entry);
    } catch (...) {
        if (!answered) fail(std::current_exception());
    }
}

}  // namespace tarrow
