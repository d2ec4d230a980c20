#pragma once
// "activity.json": recent transfers for the host application. Every process
// on the container (each domain, each driver) writes it, each write under
// the file's lock file, so none loses another's events. A publish or removal
// changes the list in memory and returns; a writer task then replaces the
// file and posts the notification, coalescing the changes made while the
// last write ran into one write. Unfinished progress of one transfer is
// throttled to one update per 0.3 s.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/json_fwd.hpp"

namespace tarrow::ActivityFeed {

using platform::Date;

struct Event {
    std::string id;    // a newer event with the same id replaces the older
    std::string name;
    std::string kind;  // "upload" or "download"
    double progress = 0;
    std::int64_t bytes = 0;
    bool done = false;
    Date at = 0;
    std::optional<std::string> path;
    friend bool operator==(const Event&, const Event&) = default;
};

void to_json(platform::json::Json& j, const Event& e);
bool decode(const platform::json::Json& j, Event& out);

// The file's events still worth showing: done ones, and unfinished ones
// younger than 30 min. This process's changes are written before it reads.
std::vector<Event> load();
void publish(const Event& event);
void remove(const std::string& id);
// Transfers whose last publish time is kept for the throttle (tests).
std::size_t throttleEntries();

}  // namespace tarrow::ActivityFeed
