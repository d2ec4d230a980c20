#include "shared/activity_feed.hpp"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "platform/notify.hpp"
#include "platform/tasks.hpp"
#include "shared/shared_files.hpp"
#include "shared/shared_group.hpp"
#include "platform/mutex.hpp"

namespace tarrow::ActivityFeed {

namespace json = platform::json;

namespace {

constexpr double kThrottle = 0.3;
constexpr double kUnfinishedKeep = 1800;  // 30 min
constexpr double kDoneKeep = 86400;       // 24 h
constexpr std::size_t kMaxEvents = 50;
// Rewritten at every upload's progress; a crash may lose the newest events,
// which the next transfer replaces anyway.
constexpr auto kSync = platform::files::Sync::atomicOnly;

std::string feedFile() { return SharedGroup::file("activity.json"); }

Date now() { return platform::clock().now(); }

// Left out by every read of the list.
bool staleUnfinished(const Event& e) { return !e.done && now() - e.at >= kUnfinishedKeep; }

// Each event is kept with its JSON text, made once when it joins the list,
// so a write joins texts instead of encoding the whole list again.
struct Held {
    Event event;
    std::string text;
};

Held held(Event event) {
    std::string text = json::dump(json::Json(event));
    return Held{std::move(event), std::move(text)};
}

// One change of ours not yet in the file: an event published, or an id removed.
struct Change {
    std::optional<Held> event;
    std::string removed;
};

// The list as this process last read or changed it. Callers change it in
// memory; one writer at a time (a task started when there is something to
// write) puts it in the file and posts once per change it wrote, so an upload
// never waits for the file to be replaced (a rename over the old file blocks
// for ~0.15 ms), and changes made while a write runs are coalesced into the
// next one. Each write holds the file's lock file; under it the writer checks
// whether another process replaced the file, and if so reads it and replays
// our unwritten changes on top, so the other's events are not lost.
struct Feed {
    platform::Mutex lock;  // leaf lock; never held across a read or write of the file
    std::condition_variable written;
    std::string path GUARDED_BY(lock);
    std::optional<platform::files::FileIdentity> id GUARDED_BY(lock);  // of the file as last read or written here
    std::vector<Held> list GUARDED_BY(lock);
    std::vector<std::string> undecoded GUARDED_BY(lock);  // texts of the file's elements that did not decode
    std::vector<Change> unwritten GUARDED_BY(lock);       // our changes since the file was last written, in order
    std::map<std::string, Date> lastPublished GUARDED_BY(lock);
    std::size_t sweepAt GUARDED_BY(lock) = 64;  // size of lastPublished at which its stale times go
    std::uint64_t changes GUARDED_BY(lock) = 0;  // changes made
    std::uint64_t done GUARDED_BY(lock) = 0;     // changes in the file
    int posts GUARDED_BY(lock) = 0;              // changes not yet written
    bool writing GUARDED_BY(lock) = false;       // a writer task runs
};

Feed& feed() {
    static auto* f = new Feed();  // process-wide, never torn down
    return *f;
}

void waitWritten(Feed& f, platform::UniqueLock& l) REQUIRES(f.lock) {
    f.written.wait(l.native(), [&]() REQUIRES(f.lock) { return f.done == f.changes; });
}

bool staleHeld(const Held& h) { return staleUnfinished(h.event); }

struct FileList {
    std::vector<Held> list;
    std::vector<std::string> undecoded;  // texts of the file's elements that did not decode
};

FileList readList(const std::string& path) {
    FileList out;
    std::vector<json::Json> undecoded;
    for (auto& event : sharedfiles::decodeList<Event>(sharedfiles::readJson(path), &undecoded))
        out.list.push_back(held(std::move(event)));
    for (const auto& element : undecoded) out.undecoded.push_back(json::dump(element));
    return out;
}

// One change made on a list: a publish replaces the event of its id at the
// end, prunes and caps; a removal drops the id. False when nothing changed.
bool applyChange(std::vector<Held>& list, const Change& change) {
    if (!change.event) return std::erase_if(list, [&](const Held& h) { return h.event.id == change.removed; }) > 0;
    const std::string& id = change.event->event.id;
    std::erase_if(list, [&](const Held& h) { return h.event.id == id; });
    list.push_back(*change.event);
    const Date pruneAt = now();
    std::erase_if(list, [&](const Held& h) {
        return pruneAt - h.event.at >= (h.event.done ? kDoneKeep : kUnfinishedKeep);
    });
    if (list.size() > kMaxEvents) list.erase(list.begin(), list.end() - kMaxEvents);
    return true;
}

// The list as `load` gives it, for the container's file of now.
std::vector<Held>& current(Feed& f, platform::UniqueLock& l) REQUIRES(f.lock) {
    const std::string path = feedFile();
    if (path != f.path) {
        waitWritten(f, l);
        f.path = path;
        f.id.reset();
    }
    if (f.done == f.changes) {
        auto id = platform::files::identity(path);
        if (!id || id != f.id) {
            f.id = id;
            auto read = readList(path);
            f.list = std::move(read.list);
            f.undecoded = std::move(read.undecoded);
        }
    }
    std::erase_if(f.list, staleHeld);
    return f.list;
}

// The file's bytes for the list: what encoding the whole list gives.
std::string document(const Feed& f) REQUIRES(f.lock) {
    std::size_t size = 2;
    for (const auto& h : f.list) size += h.text.size() + 1;
    for (const auto& t : f.undecoded) size += t.size() + 1;
    std::string out;
    out.reserve(size);
    out += '[';
    auto add = [&](const std::string& text) {
        if (out.size() > 1) out += ',';
        out += text;
    };
    for (const auto& h : f.list) add(h.text);
    for (const auto& t : f.undecoded) add(t);
    out += ']';
    return out;
}

void writeAll(Feed& f) {
    platform::UniqueLock l(f.lock);
    while (f.done != f.changes) {
        const std::string path = f.path;
        const auto known = f.id;
        l.unlock();
        std::uint64_t upto = 0;
        std::size_t made = 0;
        int posts = 0;
        std::optional<platform::files::FileIdentity> id;
        {
            // Other processes write the file too: from our read to the
            // identity of what we wrote, none of them may replace it.
            platform::files::FileLock fileLock(path);
            // Another process may have replaced the file since we read or wrote it.
            std::optional<FileList> theirs;
            auto found = platform::files::identity(path);
            if (found != known) theirs = readList(path);
            l.lock();
            if (theirs) {
                f.list = std::move(theirs->list);
                f.undecoded = std::move(theirs->undecoded);
                for (const auto& change : f.unwritten) applyChange(f.list, change);
                std::erase_if(f.list, staleHeld);
            }
            upto = f.changes;
            made = f.unwritten.size();
            const std::string bytes = document(f);
            posts = std::exchange(f.posts, 0);
            l.unlock();
            if (platform::files::atomicWrite(path, bytes, 0644, kSync)) id = platform::files::identity(path);
        }
        for (int i = 0; i < posts; ++i) platform::notify::post(SharedGroup::kActivity);
        l.lock();
        f.unwritten.erase(f.unwritten.begin(), f.unwritten.begin() + static_cast<std::ptrdiff_t>(made));
        f.id = id;
        f.done = upto;
        f.written.notify_all();
    }
    f.writing = false;
}

void flushAtExit() {
    auto& f = feed();
    platform::UniqueLock l(f.lock);
    waitWritten(f, l);
}

// Called with the lock held after the list changed; true when the caller
// is to start a writer after unlocking.
bool changed(Feed& f) REQUIRES(f.lock) {
    ++f.changes;
    ++f.posts;
    if (f.writing) return false;
    f.writing = true;
    static const bool atExit = (std::atexit(flushAtExit), true);
    (void)atExit;
    return true;
}

void startWriter(Feed& f) {
    try {
        platform::submit([&f] { writeAll(f); });
    } catch (...) {
        writeAll(f);  // no thread to spare: this caller writes
    }
}

}  // namespace

void to_json(json::Json& j, const Event& e) {
    j = json::Json::object();
    j["id"] = e.id;
    j["name"] = e.name;
    j["kind"] = e.kind;
    j["progress"] = e.progress;
    j["bytes"] = e.bytes;
    j["done"] = e.done;
    j["at"] = e.at;
    json::putOpt(j, "path", e.path);
}

bool decode(const json::Json& j, Event& out) {
    if (!j.is_object()) return false;
    Event e;
    if (!json::readString(j, "id", e.id) || !json::readString(j, "name", e.name) ||
        !json::readString(j, "kind", e.kind) || !json::readDouble(j, "progress", e.progress) ||
        !json::readInt(j, "bytes", e.bytes) || !json::readBool(j, "done", e.done) ||
        !json::readDouble(j, "at", e.at) || !json::readOptString(j, "path", e.path))
        return false;
    out = std::move(e);
    return true;
}

std::vector<Event> load() {
    auto& f = feed();
    {
        platform::UniqueLock l(f.lock);
        waitWritten(f, l);
    }
    auto list = sharedfiles::decodeList<Event>(sharedfiles::readJson(feedFile()));
    std::erase_if(list, staleUnfinished);
    return list;
}

void publish(const Event& event) {
    auto& f = feed();
    platform::UniqueLock l(f.lock);
    const Date t = now();
    if (!event.done) {
        auto it = f.lastPublished.find(event.id);
        if (it != f.lastPublished.end() && t - it->second < kThrottle) return;
    }
    f.lastPublished[event.id] = t;
    if (f.lastPublished.size() >= f.sweepAt) {
        // A time older than the throttle drops nothing, so it can go: the map
        // then holds the transfers of the last moment, not every one made.
        std::erase_if(f.lastPublished, [&](const auto& e) { return t - e.second >= kThrottle; });
        f.sweepAt = std::max<std::size_t>(64, 2 * f.lastPublished.size());
    }
    Change change{held(event), {}};
    applyChange(current(f, l), change);
    f.unwritten.push_back(std::move(change));
    if (!changed(f)) return;
    l.unlock();
    startWriter(f);
}

std::size_t throttleEntries() {
    auto& f = feed();
    platform::MutexLock l(f.lock);
    return f.lastPublished.size();
}

void remove(const std::string& id) {
    auto& f = feed();
    platform::UniqueLock l(f.lock);
    f.lastPublished.erase(id);
    Change change{std::nullopt, id};
    if (!applyChange(current(f, l), change)) return;
    f.unwritten.push_back(std::move(change));
    if (!changed(f)) return;
    l.unlock();
    startWriter(f);
}

}  // namespace tarrow::ActivityFeed
