#include "shared/shared_group.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/files.hpp"
#include "platform/notify.hpp"
#include "platform/url.hpp"
#include "shared/shared_files.hpp"
#include "platform/mutex.hpp"

namespace tarrow::SharedGroup {

namespace files = platform::files;
namespace json = platform::json;

namespace {

constexpr double kDeletedKeep = 2592000;  // 30 days
// A request names items by id; far more than any request holds.
constexpr std::size_t kRequestMaxBytes = 16u << 20;

platform::Mutex g_mutex;  // guards g_info and g_override; leaf lock
Json g_info GUARDED_BY(g_mutex) = Json::object();
std::optional<std::string> g_override GUARDED_BY(g_mutex);

// A name that stays one entry inside its folder.
bool isPlainName(std::string_view s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
           s.find('\0') == std::string_view::npos;
}

std::optional<std::string> absoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v || v[0] != '/') return std::nullopt;
    return std::string(v);
}

std::optional<std::string> systemContainer(const std::string& group) {
    if (!isPlainName(group)) return std::nullopt;
    std::string base;
    if (auto xdg = absoluteEnv("XDG_DATA_HOME")) {
        base = *xdg;
    } else if (auto home = absoluteEnv("HOME")) {
        base = files::joinPath(*home, ".local/share");
    } else {
        return std::nullopt;
    }
    return files::joinPath(files::joinPath(base, "group-containers"), group);
}

// "tarrow-group" in a per-user folder of the temporary directory that only we
// own, so another user cannot plant or read our files in a shared /tmp.
std::string temporaryContainer() {
    const std::string temp = files::temporaryFolder();
    std::string user;
    for (const char* var : {"USER", "LOGNAME"}) {
        const char* v = std::getenv(var);
        if (v && isPlainName(v)) {
            user = v;
            break;
        }
    }
    if (user.empty()) user = "user";
    const std::string own = files::joinPath(temp, "tarrow-" + user);
    // Somebody else's folder: hand out a path no file can be made under.
    if (!files::makePrivateDirectory(own)) return "/dev/null/tarrow-group";
    return files::joinPath(own, "tarrow-group");
}

}  // namespace

void setBundleInfo(Json info) {
    platform::MutexLock g(g_mutex);
    g_info = std::move(info);
}

void setContainerOverride(std::optional<std::string> folder) {
    platform::MutexLock g(g_mutex);
    g_override = std::move(folder);
}

std::string groupID() {
    platform::MutexLock g(g_mutex);
    if (g_info.is_object()) {
        auto it = g_info.find("TarrowAppGroup");
        if (it != g_info.end() && it->is_string()) return it->get<std::string>();
    }
    return kDefaultGroupID;
}

namespace {

std::string chosenContainer() {
    std::optional<std::string> chosen;
    {
        platform::MutexLock g(g_mutex);
        chosen = g_override;
    }
    if (!chosen) chosen = systemContainer(groupID());
    if (!chosen) chosen = temporaryContainer();
    return *chosen;
}

// Cache of folders this process has made or found: every file access names
// the container (a creation names it about ten times), and a stat per name
// was a good part of what reading or writing a small file costs. A folder removed
// while the process runs is made again by container() and tokensFolder().
platform::Mutex g_madeMutex;  // leaf lock
std::set<std::string> g_made GUARDED_BY(g_madeMutex);

void makeFolder(const std::string& path, bool always) {
    {
        platform::MutexLock g(g_madeMutex);
        if (!always && g_made.contains(path)) return;
    }
    if (!files::makeDirectories(path, 0700)) return;
    platform::MutexLock g(g_madeMutex);
    if (g_made.size() >= 64) g_made.clear();  // tests switch containers by the hundred
    g_made.insert(path);
}

}  // namespace

std::string container() {
    auto chosen = chosenContainer();
    makeFolder(chosen, true);
    return chosen;
}

std::string tokensFolder() {
    auto folder = files::joinPath(container(), "tokens");
    makeFolder(folder, true);
    return folder;
}

std::string file(std::string_view name) {
    auto folder = chosenContainer();
    makeFolder(folder, false);
    return files::joinPath(folder, std::string(name));
}

// ---- records ----

void to_json(Json& j, const Account& v) {
    j = Json::object();
    j["key"] = v.key;
    j["provider"] = v.provider;
    j["label"] = v.label;
    json::putOpt(j, "root", v.root);
    j["order"] = v.order;
    json::putOpt(j, "free", v.free);
    json::putOpt(j, "total", v.total);
    json::putOpt(j, "endpoint", v.endpoint);
}

bool decode(const Json& j, Account& out) {
    if (!j.is_object()) return false;
    Account a;
    if (!json::readString(j, "key", a.key) || !json::readString(j, "provider", a.provider) ||
        !json::readString(j, "label", a.label) || !json::readOptString(j, "root", a.root) ||
        !json::readInt(j, "order", a.order) || !json::readOptInt(j, "free", a.free) ||
        !json::readOptInt(j, "total", a.total) || !json::readOptString(j, "endpoint", a.endpoint))
        return false;
    out = std::move(a);
    return true;
}

void to_json(Json& j, const Token& v) {
    j = Json::object();
    j["access"] = v.access;
    j["expires"] = v.expires;
}

bool decode(const Json& j, Token& out) {
    if (!j.is_object()) return false;
    Token t;
    if (!json::readString(j, "access", t.access) || !json::readDouble(j, "expires", t.expires)) return false;
    out = std::move(t);
    return true;
}

void to_json(Json& j, const Deleted::Part& v) {
    j = Json::object();
    j["account"] = v.account;
    j["remote"] = v.remote;
    j["parent"] = v.parent;
    j["name"] = v.name;
}

bool decode(const Json& j, Deleted::Part& out) {
    if (!j.is_object()) return false;
    Deleted::Part p;
    if (!json::readString(j, "account", p.account) || !json::readString(j, "remote", p.remote) ||
        !json::readString(j, "parent", p.parent) || !json::readString(j, "name", p.name))
        return false;
    out = std::move(p);
    return true;
}

void to_json(Json& j, const Deleted& v) {
    j = Json::object();
    j["id"] = v.id;
    j["name"] = v.name;
    j["path"] = v.path;
    j["isFolder"] = v.isFolder;
    j["size"] = v.size;
    j["at"] = v.at;
    j["parts"] = sharedfiles::encodeList(v.parts);
}

bool decode(const Json& j, Deleted& out) {
    if (!j.is_object()) return false;
    Deleted d;
    if (!json::readString(j, "id", d.id) || !json::readString(j, "name", d.name) ||
        !json::readString(j, "path", d.path) || !json::readBool(j, "isFolder", d.isFolder) ||
        !json::readInt(j, "size", d.size) || !json::readDouble(j, "at", d.at))
        return false;
    auto parts = j.find("parts");
    if (parts == j.end() || !parts->is_array()) return false;
    // A record is put back whole or not at all: one bad part spoils the record.
    for (const auto& element : *parts) {
        Deleted::Part p;
        if (!decode(element, p)) return false;
        d.parts.push_back(std::move(p));
    }
    out = std::move(d);
    return true;
}

std::vector<Account> decodeAccounts(std::string_view bytes) {
    auto doc = json::parse(bytes);
    if (!doc || !doc->is_array()) return {};
    std::vector<Account> out;
    for (const auto& element : *doc) {
        Account a;
        if (!decode(element, a)) return {};
        out.push_back(std::move(a));
    }
    return out;
}

std::optional<std::string> tokenFile(const std::string& key) {
    // The key comes from the host's account list; it must not steer the path.
    if (!isPlainName(key)) return std::nullopt;
    auto folder = files::joinPath(chosenContainer(), "tokens");
    makeFolder(folder, false);
    return files::joinPath(folder, key + ".json");
}

namespace {
// A token is read for every request and nearly always unchanged.
sharedfiles::Decoded<Token>& readTokens() {
    static auto* d = new sharedfiles::Decoded<Token>();  // process-wide, never torn down
    return *d;
}
}  // namespace

std::optional<Token> readToken(const std::string& key) {
    auto path = tokenFile(key);
    if (!path) return std::nullopt;
    auto bytes = files::readFile(*path);
    if (!bytes) return std::nullopt;
    if (auto kept = readTokens().find(*path, *bytes)) return kept;
    auto doc = json::parse(*bytes);
    Token t;
    if (!doc || !decode(*doc, t)) return std::nullopt;
    readTokens().keep(*path, std::move(*bytes), t);
    return t;
}

// ---- request files ----

void appendRequest(const std::vector<std::string>& ids, const std::string& path) {
    files::FileLock lock(path);
    std::vector<Json> undecoded;
    auto list = sharedfiles::decodeList<std::string>(sharedfiles::readJson(path), &undecoded);
    std::set<std::string> seen;
    std::vector<std::string> merged;
    auto add = [&](const std::vector<std::string>& from) {
        for (const auto& id : from)
            if (seen.insert(id).second) merged.push_back(id);
    };
    add(list);
    add(ids);
    sharedfiles::writeJson(path, sharedfiles::encodeList(merged, undecoded));
}

std::vector<std::string> drainRequest(const std::string& path) {
    // Drained at every change enumeration and nearly always absent, so the
    // existence check skips the lock. The race is benign: a request written
    // after this check is one written after the drain, taken next time.
    if (!files::entryExists(path)) return {};
    std::optional<std::string> bytes;
    {
        files::FileLock lock(path);
        // Only a small regular file is read: a FIFO, a link or an endless
        // file must not hold the lock (and every change enumeration) or
        // exhaust memory, and one that is refused goes, so no pass meets it again.
        bytes = files::readSmallFile(path, kRequestMaxBytes);
        if (bytes || errno != ENOENT) files::removeFile(path);
    }
    if (!bytes) return {};
    return sharedfiles::decodeList<std::string>(json::parse(*bytes));
}

void askReturn(const std::vector<std::string>& ids) {
    appendRequest(ids, file(kReturnRequest));
    platform::notify::post(kReturnOriginal);
}

namespace {
// An https address with a host, in one line of visible ASCII.
bool isWebAddress(std::string_view address) {
    if (!std::all_of(address.begin(), address.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; }))
        return false;
    auto parsed = platform::url::parse(address);
    return parsed && parsed->scheme == "https" && !parsed->host.empty();
}
}  // namespace

bool askOpen(const std::string& address) {
    if (!isWebAddress(address)) return false;
    (void)files::atomicWrite(file(kOpenRequest), address);
    platform::notify::post(kOpenWeb);
    return true;
}

std::string providerName(std::string_view key) {
    if (!key.empty() && key.front() == 'o') return "onedrive";
    if (!key.empty() && key.front() == 'c') return "cloudflare";
    return "google";
}

// ---- Recently Deleted ----

namespace {
std::vector<Deleted> loadDeleted(Date now, std::vector<Json>* undecoded) {
    auto list = sharedfiles::decodeList<Deleted>(sharedfiles::readJson(file("deleted.json")), undecoded);
    std::erase_if(list, [&](const Deleted& d) { return now - d.at >= kDeletedKeep; });
    std::stable_sort(list.begin(), list.end(), [](const Deleted& a, const Deleted& b) { return a.at > b.at; });
    return list;
}
}  // namespace

std::vector<Deleted> loadDeleted(Date now) { return loadDeleted(now, nullptr); }

void putDeleted(std::vector<Deleted>& list, const Deleted& record) {
    std::vector<Deleted> out;
    out.reserve(list.size() + 1);
    out.push_back(record);
    for (auto& d : list)
        if (d.id != record.id) out.push_back(std::move(d));
    list = std::move(out);
}

bool editDeleted(const std::function<void(std::vector<Deleted>&)>& body) {
    const auto path = file("deleted.json");
    files::FileLock lock(path);
    std::vector<Json> undecoded;
    auto list = loadDeleted(platform::clock().now(), &undecoded);
    body(list);
    const bool written = sharedfiles::writeJson(path, sharedfiles::encodeList(list, undecoded));
    const int error = errno;
    platform::notify::post(kDeletedChanged);
    errno = error;
    return written;
}

void removeDeleted(const std::string& id) {
    editDeleted([&](std::vector<Deleted>& list) { std::erase_if(list, [&](const Deleted& d) { return d.id == id; }); });
}

}  // namespace tarrow::SharedGroup
