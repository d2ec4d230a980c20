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
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/files.hpp"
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

using Map = std::map<std::string, Entry>;

void to_json(platform::json::Json& j, const Entry& e);
bool decode(const platform::json::Json& j, Entry& out);

// The answer of look().
struct Look {
    enum class Kind { busy, alreadySent, goAhead };
    Kind kind = Kind::goAhead;
    // With alreadySent only.
    std::string account, remote, into;
    friend bool operator==(const Look&, const Look&) = default;
};

std::string journalPath();

namespace detail {
// Runs `job` on the journal in one locked read-change-write, together with
// the jobs that other threads of this process hand in while an edit is under
// way: every creation edits the journal twice and each write rewrites the
// whole file, so concurrent creations share one read and one write. Jobs run
// in the order they came; a job's exception is rethrown to its caller only.
void run(const std::function<void(Map&)>& job);
}  // namespace detail

// Runs `body` on the journal under its lock file and answers its value; the
// file is rewritten only when the map changed. The body must not wait.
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
// Signal 0 can reach the process (EPERM counts as alive); never for pid <= 0.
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
