// What a person does: listings, lookups, thumbnails, creations,
// modifications, deletions and custom actions.
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>

#include "platform/fileprovider/system_impl.hpp"
#include "platform/files.hpp"
#include "platform/uttype.hpp"

namespace tarrow::platform::fileprovider {

namespace {

// Turns each action of a person into a call to the extension, waits for the completion handler,
// checks the answer against the contract and then brings the replica up to date. Creations and
// modifications both end in Impl::change; rename, move, trash and writeFile only prepare a wanted
// item for modify. Contents travel as a staged copy that is made before the call and afterwards
// either adopted by the replica or removed. Modifications and deletions send the version the
// replica holds as their base, so an item the replica does not know is refused before the
// extension is asked. Thumbnails and custom actions leave the replica untouched.
const Request kPerson{false};

// Identifiers the system gives items it has not created yet.
std::string newTemplateIdentifier() {
    // One generator serves the whole process and is seeded once; the lock is needed because
    // actions may run on several threads and a draw changes the generator's state.
    static Mutex m;
    static std::mt19937_64 rng GUARDED_BY(m){std::random_device{}()};
    MutexLock g(m);
    // The text takes 4 characters for "new-" and 32 hex digits, 36 with room for the terminator in
    // 40.
    char buf[40];
    std::snprintf(buf, sizeof buf, "new-%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    return buf;
}

// Answers none when the file cannot be examined. The caller goes on without a date, and staging
// the same file then reports why it cannot be read.
std::optional<Date> modificationDate(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // The nanoseconds become the fraction of a second: 12 s and 500000000 ns give 12.5.
    return dateFromUnix(static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
}

}  // namespace

std::vector<ItemProperties> System::openFolder(const ItemIdentifier& container) {
    const std::string call = "enumerateItemsForObserver(" + container + ")";
    auto enumerator = impl_->extension->enumeratorForContainerItemIdentifier(container, kPerson);
    if (!enumerator) impl_->violate("enumeratorForContainerItemIdentifier(" + container + "): no enumerator and no error");
    std::vector<ItemProperties> items;
    // Filled only after the last page has arrived, so an enumeration that fails halfway never
    // replaces a complete listing with a partial one.
    Replica::Listing listing(impl_->replica);
    try {
        items = impl_->enumerateAll(*enumerator, call);
    } catch (...) {
        // The enumerator is invalidated on the failing path as well, before the error goes on to
        // the caller.
        enumerator->invalidate();
        throw;
    }
    enumerator->invalidate();
    // The working set gathers items from many parents, so its listing cannot be stored as the
    // children of one container; it replaces the replica's items as a whole.
    if (container == kWorkingSetContainerItemIdentifier)
        listing.replaceAll(items, {kRootContainerItemIdentifier, kTrashContainerItemIdentifier});
    else
        listing.replaceChildren(container, items);
    return items;
}

// Asks the extension even when the replica already holds the item, and stores the fresh answer
// over it.
ItemProperties System::lookup(const ItemIdentifier& identifier) {
    const std::string call = "itemForIdentifier(" + identifier + ")";
    auto reply = makeReply<ItemPtr, std::optional<Error>>(impl_->contract, call);
    auto progress =
        Impl::handOver([&] { return impl_->extension->itemForIdentifier(identifier, kPerson, reply->handler()); });
    auto [item, error] = reply->wait(impl_->options.completionTimeout);
    impl_->checkProgress(call, progress, reply->answeredAt());
    // The combination is checked before the error is thrown, otherwise an answer with both would
    // pass for an ordinary failure.
    if (item && error) impl_->violate(call + ": answered both an item and an error");
    if (error) throw *error;
    if (!item) impl_->violate(call + ": answered neither an item nor an error");
    auto props = ItemProperties::of(*item);
    // Checked before the put, so an answer about another item never reaches the replica.
    if (props.itemIdentifier != identifier) impl_->violate(call + ": answered the item " + props.itemIdentifier);
    impl_->replica.put(props);
    return props;
}

std::map<ItemIdentifier, std::optional<std::string>> System::thumbnails(const std::vector<ItemIdentifier>& identifiers,
                                                                        Size size) {
    std::map<ItemIdentifier, std::optional<std::string>> out;
    // Without the thumbnail protocol the result still has an entry for each identifier, as it
    // would if the extension had no image for them.
    if (!impl_->thumbnailing) {
        for (const auto& id : identifiers) out[id] = std::nullopt;
        return out;
    }
    const std::string call = "fetchThumbnailsForItemIdentifiers(" + std::to_string(identifiers.size()) + " items)";
    // Shared by this call and both handlers. It is held by shared pointer because a handler may
    // still be called after this function has left, for instance once the wait has ended in an
    // exception.
    struct Answers {
        Mutex mutex;
        std::set<ItemIdentifier> asked GUARDED_BY(mutex);
        std::map<ItemIdentifier, std::optional<std::string>> got GUARDED_BY(mutex);
        bool completed GUARDED_BY(mutex) = false;
    };
    auto answers = std::make_shared<Answers>();
    {
        MutexLock g(answers->mutex);
        // A set, so an identifier passed twice counts once and gets one answer.
        answers->asked.insert(identifiers.begin(), identifiers.end());
    }
    auto contract = impl_->contract;
    auto reply = makeReply<std::optional<Error>>(contract, call);
    auto done = reply->handler();
    auto progress = impl_->thumbnailing->fetchThumbnailsForItemIdentifiers(
        identifiers, size,
        [answers, contract, call](const ItemIdentifier& id, std::optional<std::string> data, std::optional<Error>) {
            // Breaches found here are reported through the contract but not thrown, since this
            // runs inside the extension's call. The offending answer is dropped and the first one
            // for an identifier stays.
            MutexLock g(answers->mutex);
            if (answers->completed) contract->violation(call + ": per-thumbnail answer for " + id + " after the completion");
            else if (!answers->asked.count(id)) contract->violation(call + ": per-thumbnail answer for " + id + ", which was not asked");
            else if (answers->got.count(id)) contract->violation(call + ": per-thumbnail answer for " + id + " given twice");
            else answers->got[id] = std::move(data);
        },
        [answers, done](std::optional<Error> error) {
            {
                // Marked before the waiting thread is released, so a thumbnail that arrives later
                // is recognised as late. The lock ends before `done` runs, which keeps the
                // handler's work outside it.
                MutexLock g(answers->mutex);
                answers->completed = true;
            }
            done(std::move(error));
        });
    auto [error] = reply->wait(impl_->options.completionTimeout);
    if (!progress) impl_->violate(call + ": returned no progress");
    MutexLock g(answers->mutex);
    // Comes before the error is thrown: even a completion with an error must have answered for
    // each identifier first.
    for (const auto& id : identifiers)
        if (!answers->got.count(id)) impl_->violate(call + ": completed without a per-thumbnail answer for " + id);
    if (error) throw *error;
    return answers->got;
}

// The copy shields the call from later edits to the person's file. The caller owns the returned
// path and must have it adopted or removed.
std::string System::Impl::stage(const std::string& from, ItemProperties& item) {
    // Made where the replica keeps contents, so taking it over after the
    // answer moves nothing.
    auto to = replica.newFile();
    try {
        // The size is the number of bytes copied, so it describes the staged file and replaces
        // whatever size the item had before.
        item.documentSize = static_cast<std::int64_t>(files::copyFile(from, to));
    } catch (const files::CopyError& e) {
        // A full temporary folder is no fault of the file being copied.
        if (e.writing)
            throw std::runtime_error("cannot copy " + from + " into the temporary folder " +
                                     std::filesystem::path(to).parent_path().string() + ": " + e.code().message());
        throw std::runtime_error("cannot read " + from + ": " + e.code().message());
    }
    return to;
}

// Shared by creations and modifications: one call, its checks, and the
// replica's new state.
std::optional<ItemProperties> System::Impl::change(const std::string& call, ItemPtr item, ItemVersion base,
                                                   ItemFields fields, std::optional<std::string> staged,
                                                   bool creation, CreateItemOptions createOptions) {
    auto reply = makeReply<ItemPtr, ItemFields, bool, std::optional<Error>>(contract, call);
    // For a modification the answer must carry this same identifier. For a creation it is only the
    // placeholder, so from the answer on the extension's own identifier counts.
    const ItemIdentifier identifier = item->itemIdentifier();
    ProgressPtr progress = handOver([&] {
        return creation
                   ? extension->createItemBasedOnTemplate(item, fields, staged, createOptions, kPerson, reply->handler())
                   : extension->modifyItem(item, base, fields, staged, 0, kPerson, reply->handler());
    });
    // Does nothing without staged contents, and removing a path that no longer exists is no error.
    auto unstage = [&] {
        if (staged) std::filesystem::remove(*staged);
    };
    try {
        auto [answer, pending, shouldFetch, error] = reply->wait(options.completionTimeout);
        (void)pending;
        checkProgress(call, progress, reply->answeredAt());
        if (answer && error) violate(call + ": answered both an item and an error");
        if (error) throw *error;
        // No item and no error is a valid answer to a modification, and to a creation only with
        // mayAlreadyExist. The replica's item then stays as it was.
        if (!answer) {
            if (creation && !(createOptions & createOptions::mayAlreadyExist))
                violate(call + ": answered neither an item nor an error");
            // The held contents are out of date, so dropping them makes the next read fetch. A
            // creation has nothing to drop, as the replica never knew the placeholder.
            if (shouldFetch && !creation) replica.dropContent(identifier);
            unstage();
            return std::nullopt;
        }
        auto props = ItemProperties::of(*answer);
        if (!creation && props.itemIdentifier != identifier)
            violate(call + ": answered the item " + props.itemIdentifier);
        replica.put(props);
        // The extension wants its own contents fetched, so the staged bytes must not be taken for
        // the current ones, although the change itself succeeded.
        if (shouldFetch) {
            replica.dropContent(props.itemIdentifier);
            unstage();
        } else if (staged) {
            // Stored under the content version from the answer, not the base version, because
            // these bytes are what the extension has just accepted.
            auto problem = replica.adoptWhole(props.itemIdentifier, *staged, props.itemVersion.contentVersion);
            // Noted instead of thrown: the extension has already made the change, and an exception
            // would tell the person that it failed.
            if (!problem.empty()) noteError(call + ": " + problem);
        }
        return props;
    } catch (...) {
        unstage();
        throw;
    }
}

std::optional<ItemProperties> System::create(ItemProperties itemTemplate, std::optional<std::string> contentsFrom,
                                             CreateItemOptions options) {
    itemTemplate.itemIdentifier = newTemplateIdentifier();
    // Name and parent are always announced, dates only when set. createFolder sets both dates and
    // no contents, so it sends four fields.
    ItemFields fields = fields::filename | fields::parentItemIdentifier;
    if (itemTemplate.creationDate) fields |= fields::creationDate;
    if (itemTemplate.contentModificationDate) fields |= fields::contentModificationDate;
    std::optional<std::string> staged;
    if (contentsFrom) {
        // Must come before the template object is built below, because staging writes the document
        // size into it.
        staged = impl_->stage(*contentsFrom, itemTemplate);
        fields |= fields::contents;
    }
    const std::string call = "createItemBasedOnTemplate(" + itemTemplate.parentItemIdentifier + "/" +
                             itemTemplate.filename + ")";
    return impl_->change(call, std::make_shared<ItemTemplate>(itemTemplate), {}, fields, staged, true, options);
}

ItemProperties System::createFolder(const ItemIdentifier& parent, const std::string& name) {
    ItemProperties t;
    t.parentItemIdentifier = parent;
    t.filename = name;
    t.contentType = uttype::kFolder;
    t.creationDate = t.contentModificationDate = clock().now();
    // Safe to dereference: with no options given, an answer without an item is thrown as a
    // violation in `change`.
    return *create(t, std::nullopt);
}

ItemProperties System::createFile(const ItemIdentifier& parent, const std::string& name, const std::string& from) {
    ItemProperties t;
    t.parentItemIdentifier = parent;
    t.filename = name;
    t.contentType = uttype::typeForFilename(name);
    // The modification date follows the source file while the creation date is now, so a copy of
    // an old file can be modified before it was created.
    t.contentModificationDate = modificationDate(from);
    t.creationDate = clock().now();
    return *create(t, from);
}

std::optional<ItemProperties> System::modify(const ItemIdentifier& identifier, ItemProperties wanted,
                                             ItemFields changedFields, std::optional<std::string> contentsFrom) {
    // The base version comes from the replica and not from `wanted`, so a caller cannot send a
    // stale or invented one by mistake.
    auto base = impl_->known(identifier);
    wanted.itemIdentifier = identifier;
    std::optional<std::string> staged;
    if (contentsFrom) staged = impl_->stage(*contentsFrom, wanted);
    return impl_->change("modifyItem(" + identifier + ")", std::make_shared<ItemTemplate>(wanted), base.itemVersion,
                         changedFields, staged, false, 0);
}

std::optional<ItemProperties> System::rename(const ItemIdentifier& identifier, const std::string& name) {
    // The extension receives the complete item, but only the field flagged below counts as
    // changed.
    auto wanted = impl_->known(identifier);
    wanted.filename = name;
    return modify(identifier, wanted, fields::filename);
}

std::optional<ItemProperties> System::move(const ItemIdentifier& identifier, const ItemIdentifier& newParent) {
    auto wanted = impl_->known(identifier);
    wanted.parentItemIdentifier = newParent;
    return modify(identifier, wanted, fields::parentItemIdentifier);
}

std::optional<ItemProperties> System::trash(const ItemIdentifier& identifier) {
    return move(identifier, kTrashContainerItemIdentifier);
}

std::optional<ItemProperties> System::writeFile(const ItemIdentifier& identifier, const std::string& from) {
    auto wanted = impl_->known(identifier);
    // Set together with its flag below; the new size needs no flag and is filled in when the
    // contents are staged.
    wanted.contentModificationDate = modificationDate(from);
    return modify(identifier, wanted, fields::contents | fields::contentModificationDate, from);
}

void System::remove(const ItemIdentifier& identifier) {
    auto base = impl_->known(identifier);
    const std::string call = "deleteItemWithIdentifier(" + identifier + ")";
    auto reply = makeReply<std::optional<Error>>(impl_->contract, call);
    auto progress = Impl::handOver([&] {
        // A folder is deleted along with what it holds, so the recursive option is set for folders
        // only.
        return impl_->extension->deleteItemWithIdentifier(
            identifier, base.itemVersion, base.isFolder() ? deleteOptions::recursive : 0, kPerson, reply->handler());
    });
    auto [error] = reply->wait(impl_->options.completionTimeout);
    impl_->checkProgress(call, progress, reply->answeredAt());
    if (error) throw *error;
    // Reached only after the extension has agreed; a refused deletion leaves the item in the
    // replica.
    impl_->replica.remove(identifier);
}

void System::performAction(const std::string& actionIdentifier, const std::vector<ItemIdentifier>& identifiers) {
    // Thrown before any call is made when the extension does not serve custom actions.
    if (!impl_->actions) throw Error::cocoa(featureUnsupported);
    const std::string call = "performActionWithIdentifier(" + actionIdentifier + ")";
    auto reply = makeReply<std::optional<Error>>(impl_->contract, call);
    auto progress = impl_->actions->performActionWithIdentifier(actionIdentifier, identifiers, reply->handler());
    auto [error] = reply->wait(impl_->options.completionTimeout);
    // Actions may finish their progress before answering; only its presence is checked.
    if (!progress) impl_->violate(call + ": returned no progress");
    if (error) throw *error;
}

}  // namespace tarrow::platform::fileprovider
