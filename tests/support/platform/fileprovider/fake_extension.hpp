/*
 * Serves items from a map of nodes under one mutex and logs fetches, changes and deletions for a
 * test to read back. Adding, changing or removing an item raises a generation counter that stamps
 * the node or its tombstone, and a sync anchor is that counter as text, so listing changes comes
 * down to comparing numbers. Most calls look up what they need, then hand a callback to answer,
 * which applies the planned fault and runs the callback on a worker. Enumerators share ownership
 * of the extension and read the tree through listing and since.
 */
#pragma once
// A small extension over an in-memory tree that answers from worker threads,
// with switches that make one kind of call break the framework's contracts.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/fileprovider/extension.hpp"
#include "platform/tasks.hpp"
#include "platform/uttype.hpp"

namespace tarrow::fptest {

namespace fp = platform::fileprovider;

struct FetchCall {
    std::string identifier;
    std::optional<fp::Range> minimalRange;  // none for a whole fetch
    // Stays 0 for a whole fetch. A partial fetch logs the value as passed, before it is raised to
    // at least 1.
    std::int64_t alignment = 0;
    bool isSystemRequest = true;
};

// Logged for creations and modifications before the answer is worked out, so calls that end in an
// error or a fault are here too.
struct ChangeCall {
    fp::ItemProperties item;
    fp::ItemFields fields = 0;
    std::optional<std::string> contents;  // what the contents file held
    std::uint64_t options = 0;
};

// A fault has an effect only where the call that takes it tests for it. Elsewhere it is used up
// and the call behaves normally: finishTwice planned for "fetch" changes nothing.
enum class Fault {
    none,
    answerTwice,      // completion handler called twice
    neverAnswer,      // completion handler never called
    progressFirst,    // progress completed before the completion handler
    neitherNorError,  // no item and no error
    misaligned,       // partial: start off the alignment
    tooShort,         // partial: does not cover the asked range
    offsetZero,       // partial: bytes written from offset 0, not at their own offsets
    missingFile,      // the handed-back file does not exist
    finishTwice,      // enumeration: finishes twice
    expired,          // change enumeration: -1002 whatever the anchor
    answerLate,       // answers or finishes only after `lateBy` seconds
    heldAfterReading, // listing or fetch: reads the tree, then answers once `releaseListing` is called
};

// Has to be owned by a shared_ptr, because making an enumerator and fetching thumbnails call
// shared_from_this, which throws on an object without such an owner.
class FakeExtension final : public fp::ReplicatedExtension,
                            public fp::PartialContentFetching,
                            public fp::Thumbnailing,
                            public fp::CustomAction,
                            public std::enable_shared_from_this<FakeExtension> {
public:
    FakeExtension(fp::Domain d, std::shared_ptr<fp::Manager> m) : domain(std::move(d)), manager(std::move(m)) {
        fp::ItemProperties root;
        root.itemIdentifier = root.parentItemIdentifier = fp::kRootContainerItemIdentifier;
        root.filename = "Root";
        root.contentType = platform::uttype::kFolder;
        // The root is stored directly with generation 0 instead of through touchLocked. It can be
        // found by identifier like other nodes, but listing and since leave it out. Being its own
        // parent, it would otherwise turn up among its own children.
        nodes_[root.itemIdentifier] = {root, "", 0};
    }

    const fp::Domain domain;
    const std::shared_ptr<fp::Manager> manager;
    // Partial answers reach at least this far past their start.
    std::int64_t piece = 16;
    // Items per enumeration page.
    std::size_t pageSize = 3;
    // How long a late answer waits (real seconds).
    double lateBy = 0;

    // ---- The tree.
    void addFile(const std::string& id, const std::string& parent, const std::string& name, std::string bytes) {
        std::lock_guard g(mutex_);
        fp::ItemProperties p;
        p.itemIdentifier = id;
        p.parentItemIdentifier = parent;
        p.filename = name;
        p.contentType = platform::uttype::typeForFilename(name);
        p.documentSize = static_cast<std::int64_t>(bytes.size());
        // An identifier already in the tree is overwritten, so adding it again counts as a change
        // to that item.
        touchLocked(p, std::move(bytes));
    }
    void addFolder(const std::string& id, const std::string& parent, const std::string& name) {
        std::lock_guard g(mutex_);
        fp::ItemProperties p;
        p.itemIdentifier = id;
        p.parentItemIdentifier = parent;
        p.filename = name;
        p.contentType = platform::uttype::kFolder;
        touchLocked(p, "");
    }
    void removeItem(const std::string& id) {
        std::lock_guard g(mutex_);
        nodes_.erase(id);
        // The tombstone is what lets since report the deletion to older anchors. One is left even
        // when the identifier was not in the tree, and the children of a removed folder stay as
        // they are.
        tombstones_[id] = ++generation_;
    }
    // Every anchor handed out so far expires.
    void expireAnchors() {
        std::lock_guard g(mutex_);
        // Raising the generation first separates old anchors from new ones. At generation 7 the
        // last anchor is "g:7"; afterwards the floor is 8, so "g:7" is refused while a fresh "g:8"
        // is accepted.
        floor_ = ++generation_;
    }
    // The next call of `kind` ("item", "fetch", "partial", "create", "modify",
    // "delete", "list", "changes", "anchor", "thumbnails") breaks its contract.
    void breakNext(const std::string& kind, Fault fault) {
        std::lock_guard g(mutex_);
        // One fault is kept per kind, so a second one planned before the first is taken replaces
        // it.
        faults_[kind] = fault;
    }
    std::vector<FetchCall> fetches() {
        std::lock_guard g(mutex_);
        return fetches_;
    }
    std::vector<ChangeCall> changes() {
        std::lock_guard g(mutex_);
        return changeCalls_;
    }
    std::vector<std::string> deletions() {
        std::lock_guard g(mutex_);
        return deletions_;
    }
    int changeEnumerations() {
        std::lock_guard g(mutex_);
        return changeEnumerations_;
    }
    bool invalidated() {
        std::lock_guard g(mutex_);
        return invalidated_;
    }
    std::string anchorText() {
        std::lock_guard g(mutex_);
        // The "g:" prefix and the decimal number are what since parses, so the two must change
        // together.
        return "g:" + std::to_string(generation_);
    }

    // A listing or fetch broken with heldAfterReading: the test waits until it
    // has read the tree, changes what it likes, then lets it answer.
    void waitUntilListingHeld() {
        std::unique_lock l(mutex_);
        // The flag makes this return at once when the listing was held before the test got here,
        // so the notification cannot be missed.
        held_.wait(l, [&] { return listingHeld_; });
    }
    void releaseListing() {
        std::lock_guard g(mutex_);
        listingReleased_ = true;
        held_.notify_all();
    }
    // Runs on the worker that is to be held. Neither flag is ever reset, so an extension holds
    // properly once: after releaseListing, later holds pass straight through.
    void holdListing() {
        std::unique_lock l(mutex_);
        listingHeld_ = true;
        held_.notify_all();
        // Waiting gives up the mutex, which is what allows the test to change the tree in the
        // meantime.
        held_.wait(l, [&] { return listingReleased_; });
    }

    // ---- The extension.
    void invalidate() override {
        std::lock_guard g(mutex_);
        invalidated_ = true;
    }

    fp::ProgressPtr itemForIdentifier(const fp::ItemIdentifier& id, fp::Request, fp::ItemHandler done) override {
        auto item = find(id);
        return answer("item", [=](Fault f) {
            if (f == Fault::neitherNorError) done(nullptr, std::nullopt);
            else if (item) done(item, std::nullopt);
            else done(nullptr, fp::Error(fp::noSuchItem));
        });
    }

    std::shared_ptr<fp::Enumerator> enumeratorForContainerItemIdentifier(const fp::ItemIdentifier& container,
                                                                         fp::Request) override;

    fp::ProgressPtr fetchContentsForItemWithIdentifier(const fp::ItemIdentifier& id, std::optional<fp::ItemVersion>,
                                                       fp::Request request, fp::FetchHandler done) override {
        record({id, std::nullopt, 0, request.isSystemRequest});
        // Item and bytes are looked up here, on the caller's thread, not in the callback. A fetch
        // held by heldAfterReading therefore answers with the contents from before the test's
        // changes.
        auto item = find(id);
        std::string bytes = contents(id);
        return answer("fetch", [=, this](Fault f) {
            // This comes before the fault checks, so an unknown identifier gives noSuchItem even
            // with neitherNorError planned.
            if (!item) return done(std::nullopt, nullptr, fp::Error(fp::noSuchItem));
            if (f == Fault::neitherNorError) return done(std::nullopt, nullptr, std::nullopt);
            auto path = tempPath();
            // With missingFile the path is still handed back as a success, but nothing is written
            // there.
            if (f != Fault::missingFile) platform::files::atomicWrite(path, bytes);
            done(path, item, std::nullopt);
        });
    }

    fp::ProgressPtr fetchPartialContentsForItemWithIdentifier(const fp::ItemIdentifier& id, fp::ItemVersion,
                                                              fp::Request request, fp::Range asked,
                                                              std::int64_t alignment, fp::FetchContentsOptions,
                                                              fp::PartialFetchHandler done) override {
        record({id, asked, alignment, request.isSystemRequest});
        auto item = find(id);
        std::string bytes = contents(id);
        return answer("partial", [=, this](Fault f) {
            if (!item) return done(std::nullopt, nullptr, {}, 0, fp::Error(fp::noSuchItem));
            std::int64_t a = std::max<std::int64_t>(alignment, 1);
            std::int64_t size = static_cast<std::int64_t>(bytes.size());
            // Rounds the start down and the end up to the alignment, reaches at least `piece`
            // bytes past the start and stops at the end of the file. With alignment 8, piece 16
            // and 100 bytes, asking for 20 to 24 gives start 16, e 32 and end 32. With only 30
            // bytes the end is 30, so the last piece may end off the alignment.
            std::int64_t start = asked.location / a * a;
            std::int64_t e = std::max(asked.end(), start + piece);
            std::int64_t end = std::min((e + a - 1) / a * a, size);
            // In the example above misaligned moves the start to 17, and tooShort ends the piece
            // at 23, one byte before the asked end.
            if (f == Fault::misaligned) start += 1;
            if (f == Fault::tooShort) end = asked.end() - 1;
            auto path = tempPath();
            std::ofstream out(path, std::ios::binary);
            // The bytes go to the same offsets in the temporary file as in the item, leaving a gap
            // before the start. With offsetZero they land at the beginning, while the reported
            // range still names the real start.
            if (f != Fault::offsetZero) out.seekp(start);
            out.write(bytes.data() + start, end - start);
            // Closing flushes the stream, so the file is complete before the handler is told of
            // it.
            out.close();
            done(path, item, fp::Range{start, end - start}, 0, std::nullopt);
        });
    }

    fp::ProgressPtr createItemBasedOnTemplate(fp::ItemPtr tmpl, fp::ItemFields fields,
                                              std::optional<std::string> url, fp::CreateItemOptions options,
                                              fp::Request, fp::ItemChangeHandler done) override {
        auto props = fp::ItemProperties::of(*tmpl);
        std::optional<std::string> bytes;
        // The contents file is read before this call returns, so the answer does not depend on the
        // file still being there when the worker runs.
        if (url) bytes = platform::files::readFile(*url);
        noteChange({props, fields, bytes, options});
        // A file that may already exist and comes without contents is not created: the answer is
        // no item and no error. Folders, and files with contents, are created even with that
        // option.
        bool mayExist = (options & fp::createOptions::mayAlreadyExist) && !url && !props.isFolder();
        return answer("create", [=, this](Fault f) {
            if (mayExist || f == Fault::neitherNorError) return done(nullptr, 0, false, std::nullopt);
            auto made = props;
            // The identifier comes from the name alone: "a.txt" becomes "n-a.txt". Creating the
            // same name again, even under another parent, replaces the first item.
            made.itemIdentifier = "n-" + props.filename;
            {
                // The lock must end with this block, because find below takes the same mutex,
                // which is not recursive.
                std::lock_guard g(mutex_);
                touchLocked(made, bytes.value_or(""));
            }
            done(find(made.itemIdentifier), 0, false, std::nullopt);
        });
    }

    fp::ProgressPtr modifyItem(fp::ItemPtr item, fp::ItemVersion, fp::ItemFields fields,
                               std::optional<std::string> url, fp::ModifyItemOptions options, fp::Request,
                               fp::ItemChangeHandler done) override {
        auto props = fp::ItemProperties::of(*item);
        std::optional<std::string> bytes;
        if (url) bytes = platform::files::readFile(*url);
        noteChange({props, fields, bytes, options});
        return answer("modify", [=, this](Fault f) {
            if (f == Fault::neitherNorError) return done(nullptr, 0, false, std::nullopt);
            {
                std::lock_guard g(mutex_);
                auto it = nodes_.find(props.itemIdentifier);
                if (it == nodes_.end()) return done(nullptr, 0, false, fp::Error(fp::noSuchItem));
                // Starts from the stored properties and takes over only the name, the parent and
                // the contents, each only when its field bit is set. Other fields in the request
                // are logged but not applied.
                auto now = it->second.props;
                if (fields & fp::fields::filename) now.filename = props.filename;
                if (fields & fp::fields::parentItemIdentifier) now.parentItemIdentifier = props.parentItemIdentifier;
                std::string data = it->second.bytes;
                if ((fields & fp::fields::contents) && bytes) {
                    data = *bytes;
                    now.documentSize = static_cast<std::int64_t>(data.size());
                }
                // Runs even when no field was applied, so a successful modification always gives
                // the item a new metadata version and shows up in the next change enumeration.
                touchLocked(now, data);
            }
            done(find(props.itemIdentifier), 0, false, std::nullopt);
        });
    }

    fp::ProgressPtr deleteItemWithIdentifier(const fp::ItemIdentifier& id, fp::ItemVersion, fp::DeleteItemOptions,
                                             fp::Request, fp::ErrorHandler done) override {
        {
            std::lock_guard g(mutex_);
            // Logged before the lookup, so attempts on unknown identifiers are included.
            deletions_.push_back(id);
        }
        // Decided once, ahead of the worker, so with answerTwice both answers report the same
        // outcome although the first has already removed the item.
        bool known = find(id) != nullptr;
        return answer("delete", [=, this](Fault) {
            if (!known) return done(fp::Error(fp::noSuchItem));
            removeItem(id);
            done(std::nullopt);
        });
    }

    fp::ProgressPtr fetchThumbnailsForItemIdentifiers(std::vector<fp::ItemIdentifier> ids, fp::Size,
                                                      fp::ThumbnailHandler each, fp::ErrorHandler done) override {
        auto progress = fp::Progress::withTotalUnitCount(static_cast<std::int64_t>(ids.size()));
        Fault f = takeFault("thumbnails");
        // Keeps the extension alive until the worker has gone through the identifiers.
        auto self = shared_from_this();
        platform::submit([=] {
            for (std::size_t i = 0; i < ids.size(); ++i) {
                // Here a fault touches only the first identifier. Skipping it also skips its
                // progress unit, so three identifiers end at 2 of 3, yet the final handler is
                // still called.
                if (i == 0 && f == Fault::neverAnswer) continue;
                std::optional<std::string> data;
                if (self->find(ids[i])) data = "thumb:" + ids[i];
                each(ids[i], data, std::nullopt);
                if (i == 0 && f == Fault::answerTwice) each(ids[i], data, std::nullopt);
                progress->addCompletedUnitCount(1);
            }
            done(std::nullopt);
        });
        return progress;
    }

    fp::ProgressPtr performActionWithIdentifier(const std::string& action, std::vector<fp::ItemIdentifier>,
                                                fp::ErrorHandler done) override {
        auto progress = fp::Progress::withTotalUnitCount(1);
        platform::submit([=] {
            // "keep" is the one action accepted. For others the progress stays at 0 and only the
            // error is reported.
            if (action != "keep") return done(fp::Error::cocoa(fp::featureUnsupported));
            progress->setCompletedUnitCount(1);
            done(std::nullopt);
        });
        return progress;
    }

    // ---- What the enumerator reads.
    std::vector<std::shared_ptr<const fp::Item>> listing(const std::string& container) {
        std::lock_guard g(mutex_);
        std::vector<std::shared_ptr<const fp::Item>> out;
        for (const auto& [id, node] : nodes_) {
            if (id == fp::kRootContainerItemIdentifier) continue;
            if (container == fp::kWorkingSetContainerItemIdentifier || node.props.parentItemIdentifier == container)
                out.push_back(std::make_shared<fp::ItemTemplate>(node.props));
        }
        return out;
    }
    // Items changed and deleted after the anchor's generation; none when the anchor expired.
    std::optional<std::pair<std::vector<std::shared_ptr<const fp::Item>>, std::vector<std::string>>> since(
        const fp::SyncAnchor& anchor) {
        std::lock_guard g(mutex_);
        // Counted before the anchor is looked at, so enumerations that end in an expired anchor
        // count as well.
        ++changeEnumerations_;
        if (anchor.data.rfind("g:", 0) != 0) return std::nullopt;
        // An anchor covers changes up to and including its own number: for "g:5" a node stamped 5
        // is left out and one stamped 6 is reported.
        std::int64_t from = std::stoll(anchor.data.substr(2));
        if (from < floor_) return std::nullopt;
        std::pair<std::vector<std::shared_ptr<const fp::Item>>, std::vector<std::string>> out;
        for (const auto& [id, node] : nodes_)
            if (node.changedAt > from && id != fp::kRootContainerItemIdentifier)
                out.first.push_back(std::make_shared<fp::ItemTemplate>(node.props));
        for (const auto& [id, at] : tombstones_)
            if (at > from) out.second.push_back(id);
        return out;
    }

    Fault takeFault(const std::string& kind) {
        std::lock_guard g(mutex_);
        auto it = faults_.find(kind);
        if (it == faults_.end()) return Fault::none;
        Fault f = it->second;
        // Removing the fault confines it to a single call.
        faults_.erase(it);
        return f;
    }

    // Answers on a worker thread, then finishes the progress, unless the fault says otherwise.
    template <class F>
    fp::ProgressPtr answer(const std::string& kind, F call) {
        auto progress = fp::Progress::withTotalUnitCount(1);
        // Taken on the caller's thread, so the fault hits the call made next and not whichever
        // worker happens to run first. The delay is copied here for the same reason.
        Fault f = takeFault(kind);
        const double late = lateBy;
        // The task holds a plain pointer to the extension, which therefore has to stay alive until
        // the answer has been given.
        platform::submit([=, this] {
            // The progress is left unfinished too, so the caller sees neither an answer nor
            // completion.
            if (f == Fault::neverAnswer) return;
            if (f == Fault::answerLate) std::this_thread::sleep_for(std::chrono::duration<double>(late));
            if (f == Fault::heldAfterReading) holdListing();
            if (f == Fault::progressFirst) progress->setCompletedUnitCount(1);
            call(f);
            // The whole callback runs again, side effects included: a fetch writes a second file
            // and a creation stores its item twice.
            if (f == Fault::answerTwice) call(f);
            progress->setCompletedUnitCount(1);
        });
        return progress;
    }

private:
    struct Node {
        fp::ItemProperties props;
        std::string bytes;
        // Generation of the last change, compared by since with the anchor's number.
        std::int64_t changedAt = 0;
    };

    // The caller must hold mutex_. Each stored change goes through here, which keeps generation,
    // versions and tombstones in step.
    void touchLocked(fp::ItemProperties p, std::string bytes) {
        ++generation_;
        // The content version is a hash of the bytes, while the metadata version is the new
        // generation. A rename at generation 8 keeps the "c" part and moves the "m" part to "m9".
        p.itemVersion = {"c" + std::to_string(std::hash<std::string>{}(bytes)),
                         "m" + std::to_string(generation_)};
        // Without this, an item that was removed and added again would be reported as both updated
        // and deleted.
        tombstones_.erase(p.itemIdentifier);
        nodes_[p.itemIdentifier] = {p, std::move(bytes), generation_};
    }
    std::shared_ptr<const fp::Item> find(const std::string& id) {
        std::lock_guard g(mutex_);
        auto it = nodes_.find(id);
        if (it == nodes_.end()) return nullptr;
        return std::make_shared<fp::ItemTemplate>(it->second.props);
    }
    std::string contents(const std::string& id) {
        std::lock_guard g(mutex_);
        auto it = nodes_.find(id);
        // An unknown identifier gives empty bytes, the same as an empty file, so the fetches test
        // the item and not the bytes.
        return it == nodes_.end() ? "" : it->second.bytes;
    }
    void record(FetchCall c) {
        std::lock_guard g(mutex_);
        fetches_.push_back(std::move(c));
    }
    void noteChange(ChangeCall c) {
        std::lock_guard g(mutex_);
        changeCalls_.push_back(std::move(c));
    }
    std::string tempPath() {
        std::string dir;
        try {
            if (manager) dir = manager->temporaryDirectoryURL();
        } catch (const fp::Error&) {
        }
        // Used when there is no manager, or when it throws or returns an empty path.
        if (dir.empty()) dir = std::filesystem::temp_directory_path().string();
        std::lock_guard g(mutex_);
        // The object's address keeps extensions living side by side in one process apart, and the
        // counter keeps apart the files of one extension.
        return dir + "/fetch-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
               std::to_string(++tempCounter_);
    }

    std::mutex mutex_;
    std::map<std::string, Node> nodes_;
    std::map<std::string, std::int64_t> tombstones_;
    std::int64_t generation_ = 1;
    // Anchors numbered below this have expired. At 0 none has, since the generation starts at 1.
    std::int64_t floor_ = 0;
    std::map<std::string, Fault> faults_;
    std::vector<FetchCall> fetches_;
    std::vector<ChangeCall> changeCalls_;
    std::vector<std::string> deletions_;
    int changeEnumerations_ = 0;
    int tempCounter_ = 0;
    bool invalidated_ = false;
    std::condition_variable held_;
    bool listingHeld_ = false;
    bool listingReleased_ = false;
};

// Keeps no position of its own: the page or anchor passed in says where to go on. Its tasks copy
// the shared pointer, so the extension outlives them even if the enumerator goes first.
class FakeEnumerator final : public fp::Enumerator {
public:
    FakeEnumerator(std::shared_ptr<FakeExtension> ext, std::string container)
        : ext_(std::move(ext)), container_(std::move(container)) {}

    void invalidate() override {}

    void enumerateItemsForObserver(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) override {
        auto ext = ext_;
        auto container = container_;
        Fault f = ext->takeFault("list");
        platform::submit([=] {
            if (f == Fault::neverAnswer) return;
            auto all = ext->listing(container);
            // The hold comes after the read, so the observer receives the list as it was before
            // the test's changes.
            if (f == Fault::heldAfterReading) ext->holdListing();
            // A page is the index of its first item as text. Seven items with a page size of 3
            // start at 0, "3" and "6"; the last page reaches 7, so no next page follows. The list
            // is read afresh for each page.
            std::size_t from = page.isInitial() ? 0 : std::stoul(page.data);
            std::size_t to = std::min(all.size(), from + ext->pageSize);
            observer->didEnumerateItems({all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(to)});
            std::optional<fp::Page> next;
            if (to < all.size()) next = fp::Page{std::to_string(to)};
            observer->finishEnumeratingUpToPage(next);
            if (f == Fault::finishTwice) observer->finishEnumeratingUpToPage(std::nullopt);
        });
    }

    void enumerateChangesForObserver(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) override {
        auto ext = ext_;
        Fault f = ext->takeFault("changes");
        platform::submit([=] {
            if (f == Fault::answerLate) std::this_thread::sleep_for(std::chrono::duration<double>(ext->lateBy));
            auto changes = ext->since(anchor);
            // The expired fault gives the same error as an anchor that since refuses, even when
            // changes were found.
            if (!changes || f == Fault::expired) return observer->finishEnumeratingWithError(fp::Error(fp::syncAnchorExpired));
            if (!changes->first.empty()) observer->didUpdateItems(changes->first);
            if (!changes->second.empty()) observer->didDeleteItemsWithIdentifiers(changes->second);
            observer->finishEnumeratingChangesUpToSyncAnchor(fp::SyncAnchor{ext->anchorText()}, false);
        });
    }

    void currentSyncAnchorWithCompletionHandler(fp::SyncAnchorHandler done) override {
        auto ext = ext_;
        platform::submit([=] { done(fp::SyncAnchor{ext->anchorText()}); });
    }

private:
    std::shared_ptr<FakeExtension> ext_;
    std::string container_;
};

// Defined down here because make_shared needs the complete FakeEnumerator.
inline std::shared_ptr<fp::Enumerator> FakeExtension::enumeratorForContainerItemIdentifier(
    const fp::ItemIdentifier& container, fp::Request) {
    // An unknown container throws on the caller's thread instead of reporting to an observer. The
    // working set is exempt, as it has no node in the tree.
    if (container != fp::kWorkingSetContainerItemIdentifier && !find(container)) throw fp::Error(fp::noSuchItem);
    return std::make_shared<FakeEnumerator>(shared_from_this(), container);
}

}  // namespace tarrow::fptest
