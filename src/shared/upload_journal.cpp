#include "shared/upload_journal.hpp"

#include <limits>
#include <utility>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "shared/batches.hpp"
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

Map::Map(std::initializer_list<Entries::value_type> entries) {
    for (const auto& [key, entry] : entries) set(key, entry);
    before_.clear();
}

const Entry* Map::find(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

void Map::note(const std::string& key) {
    if (before_.contains(key)) return;
    const Entry* was = find(key);
    before_.emplace(key, was ? std::optional<Entry>(*was) : std::nullopt);
}

void Map::set(const std::string& key, const Entry& entry) {
    note(key);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        byAge_.erase({it->second.at, key});
        it->second = entry;
    } else {
        entries_.emplace(key, entry);
    }
    byAge_.emplace(entry.at, key);
}

void Map::erase(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    note(key);
    byAge_.erase({it->second.at, key});
    entries_.erase(it);
}

void Map::dropOldestWhile(const std::function<bool(const Entry&)>& old) {
    while (!byAge_.empty()) {
        const std::string key = byAge_.begin()->second;
        if (!old(entries_.at(key))) return;
        erase(key);
    }
}

std::map<std::string, std::optional<Entry>> Map::takeChanges() {
    std::map<std::string, std::optional<Entry>> changes;
    for (auto& [key, was] : before_) {
        const Entry* now = find(key);
        std::optional<Entry> current = now ? std::optional<Entry>(*now) : std::nullopt;
        if (current != was) changes.emplace(key, std::move(current));
    }
    before_.clear();
    return changes;
}

std::string journalPath() { return SharedGroup::file("uploads.json"); }

namespace detail {

namespace {

// A compaction writes the live entries as one line once the file holds this
// many more records than twice the live ones, so the file stays within about
// twice its compacted size and each record is rewritten a bounded number of times.
constexpr std::size_t kCompactSlack = 1024;

// `encoded`: the value's JSON text.
std::string memberText(const std::string& key, std::string_view encoded) {
    std::string out = json::dump(json::Json(key));
    out += ':';
    out += encoded;
    return out;
}
std::string member(const std::string& key, const json::Json& value) { return memberText(key, json::dump(value)); }

// What this process knows of the journal file: the entries of the lines it
// has read, and how far it has read. The file stays open, so that its inode
// cannot be reused by another file while the process counts on it. Touched
// only by the leader of the current batch.
struct Known {
    std::string path;
    std::optional<platform::files::AppendFile> file;
    bool valid = false;
    std::int64_t readTo = 0;
    bool endsLine = true;     // what was read ends with a line break (or is empty)
    std::size_t records = 0;  // entries in the file, the superseded ones included
    Map map;
    // `"key":value` of the entries that did not decode, written back as they were.
    std::map<std::string, std::string> undecoded;

    void reset(const std::string& p) {
        path = p;
        file.reset();
        valid = false;
        readTo = 0;
        endsLine = true;
        records = 0;
        map = Map{};
        undecoded.clear();
    }

    // Applies the lines in `bytes`; a line that is not a JSON object (one cut
    // short by a crash, say) is skipped.
    void apply(std::string_view bytes) {
        std::size_t from = 0;
        while (from < bytes.size()) {
            std::size_t end = bytes.find('\n', from);
            if (end == std::string_view::npos) end = bytes.size();
            auto line = json::parse(bytes.substr(from, end - from));
            from = end + 1;
            if (!line || !line->is_object()) continue;
            for (auto it = line->begin(); it != line->end(); ++it) {
                ++records;
                Entry entry;
                if (it.value().is_null()) {
                    map.erase(it.key());
                    undecoded.erase(it.key());
                } else if (decode(it.value(), entry)) {
                    map.set(it.key(), entry);
                    undecoded.erase(it.key());
                } else {
                    map.erase(it.key());
                    undecoded[it.key()] = member(it.key(), it.value());
                }
            }
        }
    }

    // The file's size when the process knows all of it and the path still names it.
    std::optional<std::int64_t> sizeIfCurrent() const {
        if (!valid || !file) return std::nullopt;
        auto held = file->identity();
        auto named = platform::files::identity(path);
        if (!held || !named || held->device != named->device || held->inode != named->inode) return std::nullopt;
        return held->size;
    }
};

Known& known() {
    static auto* k = new Known();  // process-wide, never torn down
    return *k;
}

// One batch of edits: the journal locked and read up to its end; commit()
// appends one line with what the edits changed.
class Session {
public:
    Session() : path_(journalPath()), lock_(path_), known_(known()) {
        catchUp();
        known_.map.takeChanges();  // what the file says is no change of ours
    }
    Map& map() { return known_.map; }
    void commit();

private:
    void catchUp();
    void compact();
    // Reads what was added after readTo; false (and nothing known) when it cannot.
    bool readOn(std::int64_t size);

    std::string path_;
    platform::files::FileLock lock_;
    Known& known_;
};

bool Session::readOn(std::int64_t size) {
    if (size < known_.readTo) return false;
    if (size == known_.readTo) return true;
    auto bytes = known_.file->read(known_.readTo, size);
    if (!bytes) return false;
    known_.apply(*bytes);
    known_.endsLine = bytes->back() == '\n';
    known_.readTo = size;
    return true;
}

void Session::catchUp() {
    auto size = known_.path == path_ ? known_.sizeIfCurrent() : std::nullopt;
    if (!size || *size < known_.readTo) {
        // Replaced by a compaction of another process, or not read yet: from the start.
        known_.reset(path_);
        known_.file.emplace(path_, false);
        auto id = known_.file->identity();
        if (!id) {
            known_.file.reset();  // missing or unreadable: empty
            return;
        }
        size = id->size;
    }
    known_.valid = readOn(*size);
    if (!known_.valid) known_.reset(path_);
}

void Session::commit() {
    auto changes = known_.map.takeChanges();
    if (changes.empty()) return;
    std::string line = known_.endsLine ? "{" : "\n{";
    bool first = true;
    // An edit files one entry under several keys: encoded once.
    const Entry* encoded = nullptr;
    std::string text;
    for (const auto& [key, entry] : changes) {
        if (!std::exchange(first, false)) line += ',';
        if (!entry) {
            text = "null";
            encoded = nullptr;
        } else if (!encoded || !(*encoded == *entry)) {
            text = json::dump(json::Json(*entry));
            encoded = &*entry;
        }
        line += memberText(key, text);
        known_.undecoded.erase(key);
    }
    line += "}\n";
    // Under the lock nobody else writes the file, so one that was read to its
    // end (valid) is as read and grows by the line alone.
    const bool trusted = lock_.locked() && known_.valid && known_.file;
    if (!known_.file) known_.file.emplace(path_, true);
    const auto before = trusted ? std::nullopt : known_.file->identity();
    // Unless the file is as read (or new and empty), it is read again next time.
    const bool inStep = trusted || (before && before->size == known_.readTo);
    known_.valid = false;
    if (!known_.file->append(line) || !inStep) return;
    const auto size = known_.readTo + static_cast<std::int64_t>(line.size());
    if (!trusted) {
        const auto after = known_.file->identity();
        if (!after || after->size != size) return;
    }
    known_.readTo = size;
    known_.endsLine = true;
    known_.records += changes.size();
    known_.valid = true;
    if (known_.records > 2 * (known_.map.size() + known_.undecoded.size()) + kCompactSlack) compact();
}

void Session::compact() {
    std::string out = "{";
    for (const auto& [key, entry] : known_.map) {
        if (out.size() > 1) out += ',';
        out += member(key, json::Json(entry));
    }
    for (const auto& [key, piece] : known_.undecoded) {
        if (out.size() > 1) out += ',';
        out += piece;
    }
    out += "}\n";
    if (!platform::files::atomicWrite(path_, out, 0644, platform::files::Sync::atomicOnly)) return;
    known_.valid = false;
    known_.file.emplace(path_, false);
    auto id = known_.file->identity();
    if (!id || id->size != static_cast<std::int64_t>(out.size())) return;
    known_.readTo = id->size;
    known_.records = known_.map.size() + known_.undecoded.size();
    known_.valid = true;
}

sharedfiles::Batches<Session>& batches() {
    static auto* b = new sharedfiles::Batches<Session>(  // process-wide, never torn down
        [] { return std::make_unique<Session>(); }, [](Session& s) { s.commit(); });
    return *b;
}

}  // namespace

void run(const std::function<void(Map&)>& job) {
    batches().run([&](Session& session) { job(session.map()); });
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
    journal.dropOldestWhile([&](const Entry& e) { return !keepRecent(e, now); });

    const Entry* found = nullptr;
    for (const auto& key : keys)
        if ((found = journal.find(key))) break;
    if (found) {
        if (found->sending && now - found->at < kBusyWindow && (found->pid == pid || alive(found->pid)))
            return Look{Look::Kind::busy, {}, {}, {}};
        if (!found->sending && found->account && found->remote && found->into)
            return Look{Look::Kind::alreadySent, *found->account, *found->remote, *found->into};
    }
    Look ahead;
    ahead.takenOver = found && found->sending;
    const Entry fresh{true, pid, now, std::nullopt, std::nullopt, std::nullopt};
    for (const auto& key : keys) journal.set(key, fresh);
    return ahead;
}

void finish(Map& journal, const std::vector<std::string>& keys, Date at, const std::string& account,
            const std::string& remote, const std::string& into) {
    const Entry done{false, static_cast<std::int32_t>(platform::process::ownPid()), at, account, remote, into};
    for (const auto& key : keys) journal.set(key, done);
}

void forget(const std::vector<std::string>& keys) {
    edit([&](Map& journal) {
        for (const auto& key : keys) journal.erase(key);
    });
}

}  // namespace tarrow::UploadJournal
