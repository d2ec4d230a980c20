/*
 * Plays a cloud storage service in memory, with items, a bin and a change log, and lets a test
 * script how its calls go. Service calls run through `serve`: the plan's `enter` records the call,
 * runs hooks, holds it at a gate or hangs it and picks a fault; then the work runs on the items,
 * and `leave` fires the one-time hooks. Edits append to the log, whose length is the feed cursor
 * that `changes` reads from. Plan and store have a mutex each, and neither is held while hooks or
 * progress callbacks run, so those may call back in. Test-side calls such as `put` and `live`
 * bypass the plan.
 */
#include "support/extension/memory_store.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/file_writer.hpp"
#include "platform/files.hpp"
#include "platform/tasks.hpp"

namespace tarrow::testing_ext {

namespace {

using Kind = StorageFailure::Kind;

// Used alike for an unknown id, a binned item and an item of the wrong sort, so a caller cannot
// tell these apart.
StorageFailure notFound() { return StorageFailure(Kind::notFound, 404); }

}  // namespace

// Depends on nothing but id and offset, so ranges read separately fit together without any bytes
// being stored. Neighbouring offsets differ by 187 or 188 modulo 256, so a read that starts one
// byte off shows up. std::hash is only sure to repeat within one run, so expected bytes must be
// computed, not written down.
char contentByte(const std::string& id, std::int64_t offset) {
    auto x = static_cast<std::uint64_t>(offset) * 2654435761u + std::hash<std::string>{}(id);
    return static_cast<char>((x >> 13) & 0xff);
}

std::string contentOf(const std::string& id, std::int64_t lower, std::int64_t upper) {
    // The range is half open: 4 to 7 gives three bytes. An upper bound below the lower one gives
    // an empty string; without the max it would turn into a huge size.
    std::string out(static_cast<std::size_t>(std::max<std::int64_t>(0, upper - lower)), '\0');
    for (std::int64_t i = lower; i < upper; ++i) out[static_cast<std::size_t>(i - lower)] = contentByte(id, i);
    return out;
}

// ---- the plan

void StorePlan::fail(const std::string& key, StorageFailure f, int times) { fault(key, Fault{f}, times); }

// Faults under one key queue up and are used in order. A `times` of zero or less is not counted
// down, so such a fault stays at the front and those behind it are not reached until `clear`.
void StorePlan::fault(const std::string& key, Fault f, int times) {
    platform::MutexLock g(mutex_);
    faults_[key].push_back({std::move(f), times});
}

// Affects calls that get to the hang check from now on. `clear` forgets the key but does not wake
// a call that already hangs.
void StorePlan::hang(const std::string& key) {
    platform::MutexLock g(mutex_);
    hangs_.insert(key);
}

// Calls already past the gate check in `enter` go on undisturbed.
void StorePlan::close(const std::string& key) {
    platform::MutexLock g(mutex_);
    gates_.insert(key);
}

void StorePlan::open(const std::string& key) {
    {
        platform::MutexLock g(mutex_);
        gates_.erase(key);
    }
    // Wakes all waiters, since the condition is shared with waitEntered and with calls at other
    // gates; they check for themselves whether they may go on.
    cv_.notify_all();
}

void StorePlan::during(const std::string& key, std::function<void()> fn) {
    platform::MutexLock g(mutex_);
    // Stays in place for later matching calls until replaced; an empty function switches it off.
    during_[key] = std::move(fn);
}

void StorePlan::afterNext(const std::string& key, std::function<void()> fn) {
    platform::MutexLock g(mutex_);
    // Fires once. A call that throws does not get to `leave`, so the hook waits for the next
    // matching call that succeeds.
    after_[key] = std::move(fn);
}

// Drops faults, hangs and gates and lets held calls go. Hooks, recorded calls and the waiting
// counts remain.
void StorePlan::clear() {
    {
        platform::MutexLock g(mutex_);
        faults_.clear();
        hangs_.clear();
        gates_.clear();
    }
    cv_.notify_all();
}

// Returns a copy, so the queries below can loop over it without the lock. They must not hold the
// lock themselves, because this takes it.
std::vector<StorePlan::Call> StorePlan::calls() const {
    platform::MutexLock g(mutex_);
    return calls_;
}

std::vector<std::string> StorePlan::callTexts(const std::set<std::string>& ops) const {
    std::vector<std::string> out;
    // An empty set stands for all operations.
    for (const auto& c : calls())
        if (ops.empty() || ops.count(c.op)) out.push_back(c.text());
    return out;
}

std::vector<std::string> StorePlan::args(const std::string& op) const {
    std::vector<std::string> out;
    for (const auto& c : calls())
        if (c.op == op) out.push_back(c.arg);
    return out;
}

int StorePlan::count(const std::string& key) const {
    int n = 0;
    for (const auto& c : calls()) {
        auto keys = keysOf(c);
        // Adds one per call at most, as a call's keys differ from each other. "read" counts reads
        // of any item, "read:a" those of item a.
        n += std::find(keys.begin(), keys.end(), key) != keys.end();
    }
    return n;
}

bool StorePlan::called(const std::string& prefix) const {
    // A plain prefix test: "children:d" is also met by a call for the folder "d2".
    for (const auto& t : callTexts())
        if (t.rfind(prefix, 0) == 0) return true;
    return false;
}

void StorePlan::forgetCalls() {
    platform::MutexLock g(mutex_);
    calls_.clear();
}

// Calls held at a gate right now; hanging calls are not among them.
int StorePlan::waiting() const {
    platform::MutexLock g(mutex_);
    return waiting_;
}

// The highest number held at the same time so far, which shows how many calls ran in parallel.
// Neither `open` nor `clear` lowers it.
int StorePlan::mostWaiting() const {
    platform::MutexLock g(mutex_);
    return mostWaiting_;
}

// Stays true once any call has hung, even after that call was cancelled.
bool StorePlan::hung() const {
    platform::MutexLock g(mutex_);
    return hung_;
}

// Counts the calls recorded since the last forgetCalls, including those made before this wait.
// True means they have entered; they may still be held at a gate.
bool StorePlan::waitEntered(const std::string& key, int n) const {
    // Set once, outside the loop, so that wake-ups for other calls do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    platform::UniqueLock l(mutex_);
    while (true) {
        int seen = 0;
        for (const auto& c : calls_) {
            auto keys = keysOf(c);
            seen += std::find(keys.begin(), keys.end(), key) != keys.end();
        }
        if (seen >= n) return true;
        if (cv_.wait_until(l, deadline) == std::cv_status::timeout) return false;
    }
}

// Lists the names a plan can use for a call, from general to particular. A makeFolder of "x" in
// "p" has "makeFolder", "makeFolder:x" and its full text with the detail ">p"; latestCursor,
// without argument or detail, has just its operation. `enter` relies on this order when it picks a
// fault.
std::vector<std::string> StorePlan::keysOf(const Call& call) {
    std::vector<std::string> keys{call.op};
    if (!call.arg.empty() || !call.detail.empty()) keys.push_back(call.op + ":" + call.arg);
    if (!call.detail.empty()) keys.push_back(call.text());
    return keys;
}

// One closed key among the call's keys is enough to hold it. The caller has the lock.
bool StorePlan::closedLocked(const Call& call) const {
    for (const auto& k : keysOf(call))
        if (gates_.count(k)) return true;
    return false;
}

// The order matters: recording comes first, so waitEntered sees a call that is then held, and the
// fault is picked last, so one planned while the call waited at its gate still applies.
StorePlan::Fault StorePlan::enter(const Call& call) {
    const auto keys = keysOf(call);
    std::vector<std::function<void()>> during;
    bool hang = false;
    {
        platform::UniqueLock l(mutex_);
        calls_.push_back(call);
        cv_.notify_all();
        // Copied rather than moved, because these hooks stay for later calls.
        for (const auto& k : keys)
            if (auto it = during_.find(k); it != during_.end() && it->second) during.push_back(it->second);
    }
    // Run unlocked, so a hook may close or open gates, plan faults or use the store.
    for (const auto& fn : during) fn();
    {
        platform::UniqueLock l(mutex_);
        if (closedLocked(call)) {
            ++waiting_;
            mostWaiting_ = std::max(mostWaiting_, waiting_);
            // The wait gives up when the task is cancelled. The count goes down before the throw,
            // so a cancelled call does not remain counted as waiting.
            const bool opened =
                cv_.wait(l, platform::currentStop(), [&]() REQUIRES(mutex_) { return !closedLocked(call); });
            --waiting_;
            if (!opened) throw platform::Cancelled();
        }
        for (const auto& k : keys) hang = hang || hangs_.count(k);
        if (hang) hung_ = true;
    }
    // Slept outside the lock, or every other call on this plan would stop too.
    if (hang) platform::sleepFor(1e9);  // ends only by cancellation, which throws
    platform::MutexLock g(mutex_);
    // The most particular key's fault wins.
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
        auto it = faults_.find(*k);
        // A used-up queue stays in the map as an empty one, so finding the key is not enough.
        if (it == faults_.end() || it->second.empty()) continue;
        auto& planned = it->second.front();
        // Copied before the pop, which destroys what `planned` refers to. With times 2, the first
        // call leaves 1, the second leaves 0 and removes the fault; with 0 it stays.
        Fault out = planned.fault;
        if (planned.times > 0 && --planned.times == 0) it->second.pop_front();
        return out;
    }
    // A fault without a failure: the call is served normally.
    return {};
}

void StorePlan::leave(const Call& call) {
    std::vector<std::function<void()>> after;
    {
        platform::MutexLock g(mutex_);
        for (const auto& k : keysOf(call))
            if (auto it = after_.find(k); it != after_.end()) {
                if (it->second) after.push_back(std::move(it->second));
                // Removed before it runs, so a hook may set the next one under the same key.
                after_.erase(it);
            }
    }
    for (const auto& fn : after) fn();
}

// ---- the store

MemoryStore::MemoryStore(std::string root, Form form) : root_(std::move(root)), form_(form) {}

// Wraps one service call. If `enter` or `work` throws, `leave` is skipped. The result is taken
// before the hooks run, so what an afterNext hook changes does not show in the answer it follows.
// The two branches exist because a void result cannot be stored.
template <class Work>
auto MemoryStore::serve(StorePlan::Call call, Work work) {
    auto fault = plan.enter(call);
    if constexpr (std::is_void_v<decltype(work(fault))>) {
        work(fault);
        plan.leave(call);
    } else {
        auto out = work(fault);
        plan.leave(call);
        return out;
    }
}

void MemoryStore::put(const RemoteItem& item, std::optional<std::string> bytes) {
    platform::MutexLock g(mutex_);
    std::optional<std::string> before;
    auto& e = items_[item.id];
    // A fresh entry has an empty id and a binned one counts as absent; in both cases the item
    // appears anew, with no earlier folder. For a move, the old folder is kept so that the log
    // names both.
    if (!e.item.id.empty() && !e.binned) before = e.item.parent;
    e.item = item;
    e.binned = false;
    if (bytes) {
        // The real length overrides the size given, which keeps the range check in `read` in step
        // with the bytes.
        e.item.size = static_cast<std::int64_t>(bytes->size());
        e.bytes = std::move(bytes);
    }
    logLocked(item.id, before, item.parent);
}

// Writes no log entry, so the feed does not report the item: it was there before the test began.
// An existing entry is replaced whole, bytes included.
void MemoryStore::seed(const RemoteItem& item) {
    platform::MutexLock g(mutex_);
    items_[item.id] = Entry{item};
}

void MemoryStore::seedInBin(const RemoteItem& item) {
    platform::MutexLock g(mutex_);
    items_[item.id] = Entry{item, true};
}

void MemoryStore::drop(const std::string& id) {
    platform::MutexLock g(mutex_);
    auto it = items_.find(id);
    if (it == items_.end()) return;
    // Logged before the erase, while the parent can still be read. Binned items are not logged, as
    // they are already out of the live listing.
    if (!it->second.binned) logLocked(id, it->second.item.parent, std::nullopt);
    items_.erase(it);
}

void MemoryStore::changeRemotely(const std::string& id) {
    platform::MutexLock g(mutex_);
    auto& e = liveLocked(id);
    // "rev-a" becomes "rev-a+", so a `replace` based on the old revision ends in a conflict.
    e.item.revision += "+";
    logLocked(id, e.item.parent, e.item.parent);
}

void MemoryStore::resetNext() {
    platform::MutexLock g(mutex_);
    // Used up by the next `changes` call that has no planned failure.
    reset_ = true;
}

// Storing nullopt means the item has no preview; an id without an entry gets a made-up one.
void MemoryStore::preview(const std::string& id, std::optional<std::string> image) {
    platform::MutexLock g(mutex_);
    previews_[id] = std::move(image);
}

std::optional<RemoteItem> MemoryStore::live(const std::string& id) const {
    platform::MutexLock g(mutex_);
    auto it = items_.find(id);
    if (it == items_.end() || it->second.binned) return std::nullopt;
    return it->second.item;
}

std::vector<RemoteItem> MemoryStore::liveItems() const {
    platform::MutexLock g(mutex_);
    std::vector<RemoteItem> out;
    for (const auto& [id, e] : items_)
        if (!e.binned) out.push_back(e.item);
    return out;
}

bool MemoryStore::binned(const std::string& id) const {
    platform::MutexLock g(mutex_);
    auto it = items_.find(id);
    return it != items_.end() && it->second.binned;
}

// Nullopt for an unknown id, but also for an item whose bytes are made up by contentOf. Binned
// items still give theirs.
std::optional<std::string> MemoryStore::contents(const std::string& id) const {
    platform::MutexLock g(mutex_);
    auto it = items_.find(id);
    return it == items_.end() ? std::nullopt : it->second.bytes;
}

std::vector<ByteRange> MemoryStore::reads(const std::string& id) const {
    platform::MutexLock g(mutex_);
    auto it = reads_.find(id);
    return it == reads_.end() ? std::vector<ByteRange>{} : it->second;
}

std::vector<MemoryStore::Upload> MemoryStore::uploads() const {
    platform::MutexLock g(mutex_);
    return uploads_;
}

std::vector<RemoteItem> MemoryStore::foldersMade() const {
    platform::MutexLock g(mutex_);
    return foldersMade_;
}

std::vector<std::string> MemoryStore::rootsMade() const {
    platform::MutexLock g(mutex_);
    return rootsMade_;
}

// Built from the public fields at each call; checkName and `send` enforce the same fields, so what
// is announced and what is refused agree.
StorageLimits MemoryStore::limits() const { return {maxFileSize, refusesName}; }

std::string MemoryStore::ensureRoot(const std::optional<std::string>& known) {
    return serve({"ensureRoot", known.value_or("")}, [&](const StorePlan::Fault& f) {
        if (f.failure) throw *f.failure;
        if (known && *known == root_) return root_;
        // Without the known id the service makes a new top folder.
        platform::MutexLock g(mutex_);
        // Numbered from 2: with root "groot" the first is "groot-2", the next "groot-3". The id is
        // noted here but gets no entry among the items.
        rootsMade_.push_back(root_ + "-" + std::to_string(rootsMade_.size() + 2));
        return rootsMade_.back();
    });
}

std::vector<RemoteItem> MemoryStore::children(const std::string& folder) {
    return serve({"children", folder}, [&](const StorePlan::Fault& f) {
        if (f.failure) throw *f.failure;
        platform::MutexLock g(mutex_);
        // Tells a missing folder, which throws, from an empty one, which gives an empty list.
        needFolderLocked(folder);
        return listingLocked(folder);
    });
}

RemoteItem MemoryStore::item(const std::string& id) {
    return serve({"item", id}, [&](const StorePlan::Fault& f) {
        if (f.failure) throw *f.failure;
        platform::MutexLock g(mutex_);
        return liveLocked(id).item;
    });
}

std::string MemoryStore::read(const std::string& id, ByteRange range) {
    {
        platform::MutexLock g(mutex_);
        // Noted before the plan is entered, so reads that fail, wait or get cancelled are listed
        // too.
        reads_[id].push_back(range);
    }
    return serve({"read", id, "@" + std::to_string(range.lower)}, [&](const StorePlan::Fault& f) {
        if (f.failure) throw *f.failure;
        // Cuts the answer short without touching the checks below, which use the range as asked.
        const std::int64_t upper = range.upper - f.shortBy;
        {
            platform::MutexLock g(mutex_);
            const auto& e = liveLocked(id);
            if (e.item.isFolder) throw notFound();
            // An empty range within the file passes; one reaching even a byte past the end is
            // refused whole, not clipped.
            if (range.lower < 0 || range.upper > e.item.size || range.upper < range.lower)
                throw StorageFailure(Kind::other, 416);
            if (e.bytes) return storedLocked(e, range.lower, upper);
        }
        // Made-up bytes need no state, so they are computed after the lock is released and big
        // reads do not hold up other calls.
        return contentOf(id, range.lower, upper);
    });
}

// A missing item or a folder throws before the target file is touched. A planned failure comes
// after the file was opened and emptied, and can leave its first bytesFirst bytes behind, as a
// broken transfer would.
void MemoryStore::download(const std::string& id, const std::string& to) {
    serve({"download", id}, [&](const StorePlan::Fault& f) {
        std::string bytes;
        std::optional<std::int64_t> size;  // of made-up bytes, computed after the lock
        {
            platform::MutexLock g(mutex_);
            const auto& e = liveLocked(id);
            if (e.item.isFolder) throw notFound();
            if (e.bytes) bytes = storedLocked(e, 0, e.item.size);
            else size = e.item.size;
        }
        if (size) bytes = contentOf(id, 0, *size);
        platform::files::FileWriter out(to, platform::files::FileWriter::Open::truncate);
        if (f.failure) {
            if (f.bytesFirst > 0) out.writeAt(0, bytes.substr(0, static_cast<std::size_t>(f.bytesFirst)));
            throw *f.failure;
        }
        // Writes pieces of 1 MiB: 2.5 MiB go out at offsets 0, 1048576 and 2097152, the last piece
        // being half as long. With no bytes the loop does nothing and the file stays empty.
        for (std::size_t at = 0; at < bytes.size(); at += 1 << 20) out.writeAt(static_cast<std::int64_t>(at), bytes.substr(at, 1 << 20));
    });
}

RemoteItem MemoryStore::makeFolder(const std::string& name, const std::string& parent) {
    return serve({"makeFolder", name, ">" + parent}, [&](const StorePlan::Fault& f) {
        if (f.failure) throw *f.failure;
        checkName(name);
        platform::MutexLock g(mutex_);
        needFolderLocked(parent);
        RemoteItem made;
        // Names are not compared, so two folders of the same name in one parent get separate ids.
        made.id = newId("made");
        made.name = name;
        made.parent = parent;
        made.isFolder = true;
        items_[made.id] = Entry{made};
        logLocked(made.id, std::nullopt, parent);
        foldersMade_.push_back(made);
        return made;
    });
}

void MemoryStore::report(const UploadProgress& progress, std::int64_t size) const {
    if (!progress) return;
    // Fractions are cut off: a step of 0.5 of 5 bytes reports 2. The callback runs without the
    // store's lock.
    for (double r : progressSteps) progress(static_cast<std::int64_t>(static_cast<double>(size) * r), size);
}

// Passes no base, so replacing by this route does not compare revisions. The recorded detail names
// the parent, or the replaced item when there is no parent.
RemoteItem MemoryStore::upload(const std::string& file, const std::string& name,
                               const std::optional<std::string>& parent, const std::optional<std::string>& replacing,
                               std::optional<Date> modified, const UploadProgress& progress) {
    return serve({"upload", name, ">" + parent.value_or(replacing.value_or(""))}, [&](const StorePlan::Fault& f) {
        return send(f, file, name, parent, replacing, std::nullopt, modified, progress);
    });
}

RemoteItem MemoryStore::replace(const std::string& file, const std::string& name, const std::string& id,
                                const std::string& base, std::optional<Date> modified,
                                const UploadProgress& progress) {
    return serve({"replace", id},
                 [&](const StorePlan::Fault& f) { return send(f, file, name, std::nullopt, id, base, modified, progress); });
}

// The common path of `upload` and `replace`. A given id wins over a parent: the item then keeps
// its folder. All checks come before the first edit, so a refused upload leaves the items as they
// were.
RemoteItem MemoryStore::send(const StorePlan::Fault& f, const std::string& file, const std::string& name,
                             const std::optional<std::string>& parent, const std::optional<std::string>& id,
                             const std::optional<std::string>& base, std::optional<Date> modified,
                             const UploadProgress& progress) {
    if (f.failure && !f.afterProgress) throw *f.failure;
    checkName(name);
    const std::string bytes = platform::files::readFile(file).value_or("");
    const auto size = static_cast<std::int64_t>(bytes.size());
    // A file of exactly maxFileSize still passes.
    if (size > maxFileSize) throw StorageFailure(Kind::other, 413, "fileTooLarge");
    {
        // Checks the target before any progress is reported, then lets go of the lock for the
        // callbacks. A replaced item is looked up again afterwards, since it may have been binned
        // meanwhile.
        platform::MutexLock g(mutex_);
        if (id) {
            if (liveLocked(*id).item.isFolder) throw notFound();
        } else {
            if (!parent) throw notFound();
            needFolderLocked(*parent);
        }
    }
    report(progress, size);
    if (f.failure) throw *f.failure;
    platform::MutexLock g(mutex_);
    Entry* e = nullptr;
    if (id) {
        e = &liveLocked(*id);
        // The service compares revisions only once the bytes have arrived.
        if (base && !ignoresBase && *base != e->item.revision) throw StorageFailure(Kind::conflict, 412);
        // "rev-a" becomes "rev-a'", so a second replace with the same base conflicts.
        e->item.revision += "'";
    } else {
        const std::string made = newId("up");
        e = &items_[made];
        e->item.id = made;
        e->item.parent = parent;
        e->item.revision = "r-" + made;
    }
    // A new file has no earlier folder; a replaced one is logged with the same folder before and
    // after.
    const auto before = id ? e->item.parent : std::nullopt;
    e->item.name = name;
    e->item.size = size;
    e->item.modified = modified;
    e->bytes = bytes;
    logLocked(e->item.id, before, e->item.parent);
    // Reached by successful sends alone. The parent is blank when none was given, as for a
    // `replace`.
    uploads_.push_back({file, name, parent.value_or(""), size, modified});
    return e->item;
}

std::int64_t MemoryStore::emptyBin(Date) {
    return serve({"emptyBin"}, [&](const StorePlan::Fault& f) -> std::int64_t {
        if (f.failure) throw *f.failure;
        platform::MutexLock g(mutex_);
        // Removes binned items whatever the date passed, and returns how many. Nothing is logged,
        // as they had already left the live items.
        return static_cast<std::int64_t>(std::erase_if(items_, [](const auto& p) { return p.second.binned; }));
    });
}

RemoteItem MemoryStore::update(const std::string& id, const std::optional<std::string>& name,
                               const std::optional<std::string>& from, const std::optional<std::string>& to) {
    return serve({"update", id, ">" + to.value_or("")}, [&](const StorePlan::Fault& f) {
        if (f.failure) throw *f.failure;
        if (name) checkName(*name);
        platform::MutexLock g(mutex_);
        auto& e = liveLocked(id);
        if (to) needFolderLocked(*to);
        // Leaving a folder it is not in would give it a second parent.
        if (to && from && *from != *to && e.item.parent != from && e.item.parent != to)
            throw StorageFailure(Kind::other, 403, "cannotAddParent");
        // A copy, because the parent may be overwritten two lines on and the log needs both.
        const auto before = e.item.parent;
        if (name) e.item.name = *name;
        if (to) e.item.parent = *to;
        logLocked(id, before, e.item.parent);
        return e.item;
    });
}

void MemoryStore::bin(const std::string& id) {
    serve({"bin", id}, [&](const StorePlan::Fault& f) {
        if (f.failure) throw *f.failure;
        platform::MutexLock g(mutex_);
        auto& e = liveLocked(id);
        // Parent and bytes stay in the entry, so `unbin` can bring the item back with its
        // contents.
        e.binned = true;
        logLocked(id, e.item.parent, std::nullopt);
    });
}

void MemoryStore::unbin(const std::string& id, const std::string& name, const std::string& parent) {
    serve({"unbin", id, ">" + parent}, [&](const StorePlan::Fault& f) {
        if (f.failure) throw *f.failure;
        platform::MutexLock g(mutex_);
        auto it = items_.find(id);
        if (it == items_.end() || !it->second.binned) throw notFound();
        needFolderLocked(parent);
        it->second.binned = false;
        it->second.item.name = name;
        // A test can make the item land elsewhere than asked through unbinInto. Nothing is
        // returned, so the caller learns the real folder only by looking the item up.
        it->second.item.parent = unbinInto.value_or(parent);
        logLocked(id, std::nullopt, it->second.item.parent);
    });
}

std::optional<std::string> MemoryStore::thumbnail(const std::string& id, int pixels) {
    return serve({"thumbnail", id, "@" + std::to_string(pixels)},
                 [&](const StorePlan::Fault& f) -> std::optional<std::string> {
                     if (f.failure) throw *f.failure;
                     platform::MutexLock g(mutex_);
                     // Called for its throw alone: binned and unknown items have no thumbnail.
                     liveLocked(id);
                     auto it = previews_.find(id);
                     return it == previews_.end() ? std::optional("image of " + id) : it->second;
                 });
}

std::string MemoryStore::latestCursor() {
    return serve({"latestCursor"}, [&](const StorePlan::Fault& f) {
        if (f.failure) throw *f.failure;
        platform::MutexLock g(mutex_);
        // The cursor is the log's length. After three edits it is "3", and `changes` from "3" is
        // empty until a fourth.
        return std::to_string(log_.size());
    });
}

FeedPage MemoryStore::changes(const std::string& since) {
    return serve({"changes", since}, [&](const StorePlan::Fault& f) {
        if (f.failure) throw *f.failure;
        platform::MutexLock g(mutex_);
        // Comes before the cursor is parsed, so a reset is answered even to a bad cursor.
        if (std::exchange(reset_, false)) return FeedPage{ResetPage{}};
        std::size_t from = 0;
        try {
            from = std::stoul(since);
        } catch (const std::exception&) {
            // Turns the parser's exception into the failure a service would give, so callers meet
            // one kind of error.
            throw StorageFailure(Kind::other, 400, "badCursor");
        }
        if (from > log_.size()) throw StorageFailure(Kind::other, 400, "badCursor");
        return pageLocked(from);
    });
}

std::optional<std::string> MemoryStore::webLink(const std::string& id, bool isFolder) {
    return serve({"webLink", id}, [&](const StorePlan::Fault& f) -> std::optional<std::string> {
        if (f.failure) throw *f.failure;
        if (site.empty()) return std::nullopt;
        return site + (isFolder ? "/folders/" : "/files/") + id;
    });
}

void MemoryStore::warmLinks(const std::string& folder) {
    // Must not throw: a planned fault is not shown.
    serve({"warmLinks", folder}, [](const StorePlan::Fault&) {});
}

// Answers with everything from `from` to the log's end in one page. Both forms show the state as
// it is now, not as it was at the time of the edit.
FeedPage MemoryStore::pageLocked(std::size_t from) {
    const std::string next = std::to_string(log_.size());
    if (form_ == Form::items) {
        std::vector<RemoteChange> out;
        for (std::size_t i = from; i < log_.size(); ++i) {
            RemoteChange c{log_[i].id, std::nullopt};
            // Without an item the change reads as a removal. An item edited twice appears twice,
            // both times in its present state.
            if (auto it = items_.find(log_[i].id); it != items_.end() && !it->second.binned) c.item = it->second.item;
            out.push_back(std::move(c));
        }
        return ItemsPage{std::move(out), next};
    }
    // A move from "a" to "b" names both folders, so the item can vanish from one listing and
    // appear in the other. The set keeps a folder from being listed twice.
    std::set<std::string> folders;
    for (std::size_t i = from; i < log_.size(); ++i) {
        if (log_[i].before) folders.insert(*log_[i].before);
        if (log_[i].after) folders.insert(*log_[i].after);
    }
    FolderListings listings;
    for (const auto& folder : folders) {
        auto it = items_.find(folder);
        // The root needs no entry of its own, so it is recognised by id. A folder that is gone
        // gets nullopt, which differs from an empty listing.
        if (folder == root_ || (it != items_.end() && !it->second.binned)) listings[folder] = listingLocked(folder);
        else listings[folder] = std::nullopt;
    }
    return FoldersPage{std::move(listings), next};
}

// Twin of the overload below; both must agree on what counts as live. The reference holds good
// only under the lock.
const MemoryStore::Entry& MemoryStore::liveLocked(const std::string& id) const {
    auto it = items_.find(id);
    if (it == items_.end() || it->second.binned) throw notFound();
    return it->second;
}

MemoryStore::Entry& MemoryStore::liveLocked(const std::string& id) {
    auto it = items_.find(id);
    if (it == items_.end() || it->second.binned) throw notFound();
    return it->second;
}

void MemoryStore::needFolderLocked(const std::string& id) const {
    if (id == root_) return;
    if (!liveLocked(id).item.isFolder) throw notFound();
}

void MemoryStore::checkName(const std::string& name) const {
    // Without a refusesName function every name is accepted.
    if (refusesName && refusesName(name)) throw StorageFailure(Kind::nameNotAllowed, 400);
}

// Nullopt before means the item appeared, nullopt after that it went; the same folder on both
// sides is a change in place.
void MemoryStore::logLocked(const std::string& id, std::optional<std::string> before,
                            std::optional<std::string> after) {
    log_.push_back({id, std::move(before), std::move(after)});
}

// Direct children only; items deeper down are left out.
std::vector<RemoteItem> MemoryStore::listingLocked(const std::string& folder) const {
    std::vector<RemoteItem> out;
    for (const auto& [id, e] : items_)
        if (!e.binned && e.item.parent == folder) out.push_back(e.item);
    return out;
}

std::string MemoryStore::storedLocked(const Entry& e, std::int64_t lower, std::int64_t upper) const {
    // Needs e.bytes to be set, which the callers check first. A shortBy larger than the range
    // gives an empty string.
    return e.bytes->substr(static_cast<std::size_t>(lower), static_cast<std::size_t>(std::max<std::int64_t>(0, upper - lower)));
}

std::string MemoryStore::newId(const std::string& prefix) {
    // One count per kind, so a test's ids do not depend on what else it made.
    return prefix + std::to_string(++made_[prefix]);
}

}  // namespace tarrow::testing_ext
