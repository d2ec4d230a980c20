#include "shared/activity_feed.hpp"

#include <map>
#include <mutex>

#include "platform/notify.hpp"
#include "shared/shared_files.hpp"
#include "shared/shared_group.hpp"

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

struct State {
    std::mutex lock;  // every read-change-write of the file; leaf lock
    std::map<std::string, Date> lastPublished;
};

State& state() {
    static auto* s = new State();  // process-wide, never torn down
    return *s;
}

std::string feedFile() { return SharedGroup::file("activity.json"); }

Date now() { return platform::clock().now(); }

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

namespace {
std::vector<Event> load(std::vector<json::Json>* undecoded) {
    auto list = sharedfiles::decodeList<Event>(sharedfiles::readJson(feedFile()), undecoded);
    std::erase_if(list, [](const Event& e) { return !e.done && now() - e.at >= kUnfinishedKeep; });
    return list;
}
}  // namespace

std::vector<Event> load() { return load(nullptr); }

void publish(const Event& event) {
    auto& s = state();
    std::lock_guard g(s.lock);
    const Date t = now();
    if (!event.done) {
        auto it = s.lastPublished.find(event.id);
        if (it != s.lastPublished.end() && t - it->second < kThrottle) return;
    }
    s.lastPublished[event.id] = t;

    std::vector<json::Json> undecoded;
    auto list = load(&undecoded);
    std::erase_if(list, [&](const Event& e) { return e.id == event.id; });
    list.push_back(event);
    const Date pruneAt = now();
    std::erase_if(list, [&](const Event& e) { return pruneAt - e.at >= (e.done ? kDoneKeep : kUnfinishedKeep); });
    if (list.size() > kMaxEvents) list.erase(list.begin(), list.end() - kMaxEvents);
    sharedfiles::writeJson(feedFile(), sharedfiles::encodeList(list, undecoded), kSync);
    platform::notify::post(SharedGroup::kActivity);
}

void remove(const std::string& id) {
    auto& s = state();
    std::lock_guard g(s.lock);
    s.lastPublished.erase(id);
    std::vector<json::Json> undecoded;
    auto list = load(&undecoded);
    if (std::erase_if(list, [&](const Event& e) { return e.id == id; }) == 0) return;
    sharedfiles::writeJson(feedFile(), sharedfiles::encodeList(list, undecoded), kSync);
    platform::notify::post(SharedGroup::kActivity);
}

}  // namespace tarrow::ActivityFeed
