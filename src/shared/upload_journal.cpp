#include "shared/upload_journal.hpp"

#include <condition_variable>
#include <limits>
#include <mutex>

#include "platform/json.hpp"
#include "platform/process.hpp"
#include "shared/shared_files.hpp"
#include "shared/shared_group.hpp"

namespace tarrow::UploadJournal {

namespace json = platform::json;

namespace {
constexpr double kKeep = 86400;       // 24 h
constexpr double kBusyWindow = 21600;  // 6 h
}  // namespace

void to_json(json::Json& j, const Entry& e) {
    j = json::Json::object();
    j["sending"] = e.sending;
    j["pid"] = e.pid;
    j["at"] = e.at;
    json::putOpt(j, "account", e.account);
    json::putOpt(j, "remote", e.remote);
    json::putOpt(j, "into", e.into);
}

bool decode(const json::Json& j, Entry& out) {
    if (!j.is_object()) return false;
    Entry e;
    std::int64_t pid = 0;
    if (!json::readBool(j, "sending", e.sending) || !json::readInt(j, "pid", pid) ||
        !json::readDouble(j, "at", e.at) || !json::readOptString(j, "account", e.account) ||
        !json::readOptString(j, "remote", e.remote) || !json::readOptString(j, "into", e.into))
        return false;
    if (pid < std::numeric_limits<std::int32_t>::min() || pid > std::numeric_limits<std::int32_t>::max())
        return false;
    e.pid = static_cast<std::int32_t>(pid);
    out = std::move(e);
    return true;
}

std::string journalPath() { return SharedGroup::file("uploads.json"); }

namespace detail {

namespace {

struct Cache {
    // Taken after the journal's file lock and held for one edit. Leaf lock.
    std::mutex lock;
    std::string path;
    // The file `map` and `undecoded` stand for; nullopt: read it again.
    std::optional<platform::files::FileIdentity> id;
    Map map;
    // `"key":{...}` of each entry of `map`.
    std::map<std::string, std::string> encoded;
    // `"key":value` of the entries that did not decode, written back as they were.
    std::map<std::string, std::string> undecoded;
};

Cache& cache() {
    static auto* c = new Cache();  // process-wide, never torn down
    return *c;
}

std::string member(const std::string& key, const json::Json& value) {
    return json::dump(json::Json(key)) + ":" + json::dump(value);
}

void reload(Cache& c, const std::string& path) {
    // Identity first: a change after it only makes the next edit read again.
    c.id = platform::files::identity(path);
    c.path = path;
    json::Json undecoded = json::Json::object();
    c.map = sharedfiles::decodeMap<Entry>(sharedfiles::readJson(path), &undecoded);
    c.encoded.clear();
    c.undecoded.clear();
    for (auto it = undecoded.begin(); it != undecoded.end(); ++it) c.undecoded[it.key()] = member(it.key(), it.value());
}

// The journal read under its lock; written back by commit() only when changed.
// The process keeps what it last read or wrote and decodes the file again
// only when another process has replaced it; each entry's encoded text is
// kept as well, so a write encodes only the entries that changed.
class Session {
public:
    Session() : path_(journalPath()), lock_(path_), cache_(cache()), held_(cache_.lock) {
        if (!cache_.id || cache_.path != path_ || cache_.id != platform::files::identity(path_))
            reload(cache_, path_);
        map = cache_.map;
    }
    Map map;
    // Ends the session's use of `map`.
    void commit();

private:
    std::string path_;
    platform::files::FileLock lock_;
    Cache& cache_;
    std::unique_lock<std::mutex> held_;
};

void Session::commit() {
    if (map == cache_.map) return;
    std::map<std::string, std::string> encoded;
    std::string out = "{";
    for (const auto& [key, entry] : map) {
        auto old = cache_.map.find(key);
        auto text = cache_.encoded.find(key);
        std::string piece = old != cache_.map.end() && old->second == entry && text != cache_.encoded.end()
                                ? std::move(text->second)
                                : member(key, json::Json(entry));
        if (out.size() > 1) out += ',';
        out += piece;
        encoded.emplace_hint(encoded.end(), key, std::move(piece));
    }
    for (const auto& [key, piece] : cache_.undecoded) {
        if (map.contains(key)) continue;
        if (out.size() > 1) out += ',';
        out += piece;
    }
    out += '}';
    const bool written = platform::files::atomicWrite(path_, out, 0644, platform::files::Sync::atomicOnly);
    cache_.map = std::move(map);
    cache_.encoded = std::move(encoded);
    cache_.id = written ? platform::files::identity(path_) : std::nullopt;
}

struct Job {
    const std::function<void(Map&)>* body;
    std::exception_ptr error;
    bool done = false;
};

struct Batches {
    // Guards the queue and the leader flag; never held across an edit. Leaf lock.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Job*> queue;
    bool leading = false;  // a thread is running an edit for the queued jobs it took
};

Batches& batches() {
    static auto* b = new Batches();  // process-wide, never torn down
    return *b;
}

}  // namespace

void run(const std::function<void(Map&)>& body) {
    Batches& b = batches();
    Job job{&body, nullptr, false};
    std::unique_lock l(b.lock);
    b.queue.push_back(&job);
    // A leader marks what it took done before it steps down, so a job that is
    // not done when nobody leads is still queued: its caller leads next.
    while (!job.done) {
        if (b.leading) {
            b.changed.wait(l);
            continue;
        }
        b.leading = true;
        std::vector<Job*> jobs;
        jobs.swap(b.queue);
        l.unlock();
        try {
            Session session;
            for (Job* j : jobs) {
                try {
                    (*j->body)(session.map);
                } catch (...) {
                    j->error = std::current_exception();
                }
            }
            session.commit();
        } catch (...) {
            for (Job* j : jobs)
                if (!j->error) j->error = std::current_exception();
        }
        l.lock();
        for (Job* j : jobs) j->done = true;
        b.leading = false;
        b.changed.notify_all();
    }
    l.unlock();
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace detail

bool keepRecent(const Entry& entry, Date now) { return now - entry.at < kKeep; }

bool isAlive(std::int32_t pid) {
    // kill() with 0 or a negative pid addresses a process group: never a sender.
    if (pid <= 0) return false;
    return platform::process::isAlive(pid);
}

Look look(Map& journal, Date now, const std::vector<std::string>& keys, std::int32_t pid,
          const std::function<bool(std::int32_t)>& alive) {
    std::erase_if(journal, [&](const auto& kv) { return !keepRecent(kv.second, now); });

    const Entry* found = nullptr;
    for (const auto& key : keys) {
        auto it = journal.find(key);
        if (it != journal.end()) {
            found = &it->second;
            break;
        }
    }
    if (found) {
        if (found->sending && now - found->at < kBusyWindow && (found->pid == pid || alive(found->pid)))
            return Look{Look::Kind::busy, {}, {}, {}};
        if (!found->sending && found->account && found->remote && found->into)
            return Look{Look::Kind::alreadySent, *found->account, *found->remote, *found->into};
    }
    const Entry fresh{true, pid, now, std::nullopt, std::nullopt, std::nullopt};
    for (const auto& key : keys) journal[key] = fresh;
    return Look{};
}

void finish(Map& journal, const std::vector<std::string>& keys, Date at, const std::string& account,
            const std::string& remote, const std::string& into) {
    const Entry done{false, static_cast<std::int32_t>(platform::process::ownPid()), at, account, remote, into};
    for (const auto& key : keys) journal[key] = done;
}

void forget(const std::vector<std::string>& keys) {
    edit([&](Map& journal) {
        for (const auto& key : keys) journal.erase(key);
    });
}

}  // namespace tarrow::UploadJournal
