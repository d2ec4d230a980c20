#pragma once
// "uploads.json": which process is sending an item now and where a finished
// upload went, so a repeated create can wait, reuse the sent file, or take
// over from a dead process. Keys are opaque texts chosen by the creator; one
// upload is filed under all its keys. No notification is posted for it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/json_fwd.hpp"

namespace tarrow::UploadJournal {

using platform::Date;

struct Entry {
    bool sending = false;
    std::int32_t pid = 0;
    Date at = 0;
    // Finished entries only; `into` may be empty text.
    std::optional<std::string> account;
    std::optional<std::string> remote;
    std::optional<std::string> into;
    friend bool operator==(const Entry&, const Entry&) = default;
};

// The journal's key-to-entry map. It notes the keys an edit changed, so that
// a write adds only those to the file, and keeps the entries in order of age,
// so that pruning costs what it removes.
class Map {
public:
    using Entries = std::map<std::string, Entry>;
    Map() = default;
    Map(std::initializer_list<Entries::value_type> entries);

    const Entries& entries() const { return entries_; }
    Entries::const_iterator begin() const { return entries_.begin(); }
    Entries::const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    bool contains(const std::string& key) const { return entries_.contains(key); }
    const Entry* find(const std::string& key) const;
    const Entry& at(const std::string& key) const { return entries_.at(key); }

    void set(const std::string& key, const Entry& entry);
    void erase(const std::string& key);
    // Removes entries oldest first while `old` holds for them (it must hold
    // for every entry older than one it holds for).
    void dropOldestWhile(const std::function<bool(const Entry&)>& old);

    // The keys changed since the last call, each with its entry now or
    // nullopt when it was removed; a key changed and changed back is left out.
    std::map<std::string, std::optional<Entry>> takeChanges();

    friend bool operator==(const Map& a, const Map& b) { return a.entries_ == b.entries_; }

private:
    void note(const std::string& key);

    Entries entries_;
    std::set<std::pair<Date, std::string>> byAge_;
    // Each key's entry before its first change since takeChanges().
    std::map<std::string, std::optional<Entry>> before_;
};

void to_json(platform::json::Json& j, const Entry& e);
bool decode(const platform::json::Json& j, Entry& out);

// The answer of look().
struct Look {
    enum class Kind { busy, alreadySent, goAhead };
    Kind kind = Kind::goAhead;
    // With alreadySent only.
    std::string account, remote, into;
    // With goAhead only: the keys were taken over from a sender that died or
    // ran too long, which may have left the file in an account.
    bool takenOver = false;
    friend bool operator==(const Look&, const Look&) = default;
};

// The file is a log: lines of JSON objects, each mapping keys to their new
// entry or to null for a removed key; a later line wins. A compacted journal
// is one such line holding every entry. Only the extension's processes read it.
std::string journalPath();

namespace detail {
// Runs `job` on the journal in one locked edit, batched (group commit) with
// the jobs that other threads of this process hand in meanwhile. Jobs run in
// FIFO order; a job's exception is rethrown to its caller only.
void run(const std::function<void(Map&)>& job);
}  // namespace detail

// Runs `body` on the journal under its lock file and answers its value; the
// file grows by the entries that changed, if any. The body must not wait.
template <class Body>
auto edit(Body&& body) -> std::invoke_result_t<Body, Map&> {
    using Value = std::invoke_result_t<Body, Map&>;
    if constexpr (std::is_void_v<Value>) {
        detail::run([&](Map& map) { body(map); });
    } else {
        std::optional<Value> value;
        detail::run([&](Map& map) { value.emplace(body(map)); });
        return std::move(*value);
    }
}

// Younger than 24 h.
bool keepRecent(const Entry& entry, Date now);
// kill(pid, 0) succeeds (EPERM counts as alive); never for pid <= 0.
bool isAlive(std::int32_t pid);

// Prunes old entries, then lets the first key that has an entry decide:
// busy (a live sender younger than 6 h), already sent, or go ahead (every key
// then becomes a sending entry of `pid`). Runs inside edit().
Look look(Map& journal, Date now, const std::vector<std::string>& keys, std::int32_t pid,
          const std::function<bool(std::int32_t)>& isAlive);
// Files every key as finished by this process. Runs inside edit().
void finish(Map& journal, const std::vector<std::string>& keys, Date at, const std::string& account,
            const std::string& remote, const std::string& into);
// Removes the keys in one edit of its own.
void forget(const std::vector<std::string>& keys);

}  // namespace tarrow::UploadJournal
