#include "shared/upload_journal.hpp"

#include <limits>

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

Session::Session() : path_(journalPath()), lock_(path_) {
    undecoded_ = std::make_shared<platform::json::Json>(platform::json::Json::object());
    map = sharedfiles::decodeMap<Entry>(sharedfiles::readJson(path_), undecoded_.get());
    before_ = map;
}

void Session::commit() {
    if (map != before_) sharedfiles::writeJson(path_, sharedfiles::encodeMap(map, *undecoded_));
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
