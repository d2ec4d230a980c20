#include "shared/problems.hpp"

#include <algorithm>
#include <cerrno>
#include <set>

#include "platform/fileprovider/errors.hpp"
#include "platform/files.hpp"
#include "platform/notify.hpp"
#include "shared/placement.hpp"
#include "shared/shared_files.hpp"
#include "shared/shared_group.hpp"
#include "shared/storage_failure.hpp"

namespace tarrow::Problems {

namespace json = platform::json;
namespace fp = platform::fileprovider;

void to_json(json::Json& j, const Entry& e) {
    j = json::Json::object();
    j["id"] = e.id;
    j["name"] = e.name;
    j["path"] = e.path;
    j["bytes"] = e.bytes;
    j["why"] = std::string(whyName(e.why));
    j["since"] = e.since;
    j["tried"] = e.tried;
    j["tries"] = e.tries;
}

bool decode(const json::Json& j, Entry& out) {
    if (!j.is_object()) return false;
    Entry e;
    std::string why;
    if (!json::readString(j, "id", e.id) || !json::readString(j, "name", e.name) ||
        !json::readString(j, "path", e.path) || !json::readInt(j, "bytes", e.bytes) ||
        !json::readString(j, "why", why) || !json::readDouble(j, "since", e.since) ||
        !json::readDouble(j, "tried", e.tried) || !json::readInt(j, "tries", e.tries))
        return false;
    auto reason = whyFromName(why);
    if (!reason) return false;
    e.why = *reason;
    out = std::move(e);
    return true;
}

std::string listFile() { return SharedGroup::file("problems.json"); }

Entry record(std::vector<Entry>& list, const std::string& id, const std::string& name, const std::string& path,
             std::int64_t bytes, Why why, bool online, Date now) {
    auto old = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.id == id; });
    Entry entry;
    entry.id = id;
    entry.name = name;
    entry.path = path;
    entry.bytes = bytes;
    entry.why = why;
    entry.since = (online && old != list.end()) ? old->since : now;
    entry.tried = now;
    entry.tries = old != list.end() ? old->tries + 1 : 1;
    std::erase_if(list, [&](const Entry& e) { return e.id == id; });
    list.push_back(entry);
    return entry;
}

void drop(std::vector<Entry>& list, const std::vector<std::string>& ids) {
    std::erase_if(list, [&](const Entry& e) { return std::find(ids.begin(), ids.end(), e.id) != ids.end(); });
}

std::optional<Why> why(const std::exception_ptr& error) {
    if (!error) return Why::unreachable;
    try {
        std::rethrow_exception(error);
    } catch (const Placement::NoRoom& e) {
        return e.why;
    } catch (const StorageFailure& f) {
        switch (f.kind) {
            case StorageFailure::Kind::notFound: return std::nullopt;
            case StorageFailure::Kind::unauthorized: return Why::signIn;
            case StorageFailure::Kind::quota: return Why::full;
            case StorageFailure::Kind::nameNotAllowed: return Why::nameRefused;
            default: return Why::unreachable;
        }
    } catch (const fp::Error& e) {
        if (!e.isFileProvider()) return Why::unreachable;
        switch (e.code()) {
            case fp::noSuchItem: return std::nullopt;
            case fp::insufficientQuota: return Why::full;
            case fp::notAuthenticated: return Why::signIn;
            default: return Why::unreachable;
        }
    } catch (...) {
        return Why::unreachable;
    }
}

void edit(const std::string& file, const std::function<void(std::vector<Entry>&)>& body) {
    platform::files::FileLock lock(file);
    std::vector<json::Json> undecoded;
    auto list = sharedfiles::decodeList<Entry>(sharedfiles::readJson(file), &undecoded);
    const auto before = list;
    body(list);
    if (list == before) return;
    sharedfiles::writeJson(file, sharedfiles::encodeList(list, undecoded));
    platform::notify::post(SharedGroup::kProblemsChanged);
}

namespace {
// Every successful creation clears, and the file seldom changes.
sharedfiles::Decoded<std::set<std::string>>& listedIds() {
    static auto* d = new sharedfiles::Decoded<std::set<std::string>>();  // process-wide, never torn down
    return *d;
}

// The ids of the list in `bytes`, or nullopt when they do not read as a list.
std::optional<std::set<std::string>> idsIn(const std::string& file, std::string bytes) {
    if (auto kept = listedIds().find(file, bytes)) return kept;
    auto doc = json::parse(bytes);
    if (!doc || !doc->is_array()) return std::nullopt;
    std::set<std::string> ids;
    for (const auto& e : sharedfiles::decodeList<Entry>(doc)) ids.insert(e.id);
    listedIds().keep(file, std::move(bytes), ids);
    return ids;
}
}  // namespace

void clear(const std::string& file, const std::vector<std::string>& ids) {
    // Nearly every clear finds nothing to clear, so check without the lock
    // first. Writers replace the file by an atomic rename, so an unlocked
    // read is a list the file held, never a torn one: one without these ids
    // needs no locked edit. A file that does not read as a list (torn by a
    // write in place, say) is edited under the lock as before.
    if (auto bytes = platform::files::readFile(file)) {
        if (auto held = idsIn(file, std::move(*bytes));
            held && std::none_of(ids.begin(), ids.end(), [&](const std::string& i) { return held->contains(i); }))
            return;
    } else if (errno == ENOENT || !platform::files::exists(file)) {
        // The failed open's ENOENT, when it says so, spares a stat.
        return;
    }
    edit(file, [&](std::vector<Entry>& list) { drop(list, ids); });
}

}  // namespace tarrow::Problems
