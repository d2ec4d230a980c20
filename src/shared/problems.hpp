#pragma once
// "problems.json": items that could not be sent, for the host application.
// Edits hold the file's lock file and announce only real changes.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/json_fwd.hpp"
#include "shared/problems_why.hpp"

namespace tarrow::Problems {

using platform::Date;

struct Entry {
    std::string id;
    std::string name;
    std::string path;
    std::int64_t bytes = 0;
    Why why = Why::unreachable;
    Date since = 0;  // start of the unbroken run of failures
    Date tried = 0;  // latest failed attempt
    std::int64_t tries = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
};

void to_json(platform::json::Json& j, const Entry& e);
bool decode(const platform::json::Json& j, Entry& out);

// The container's "problems.json".
std::string listFile();

// Counts a failed attempt; the entry moves to the end. Offline failures start
// the run anew. Answers the new entry.
Entry record(std::vector<Entry>& list, const std::string& id, const std::string& name, const std::string& path,
             std::int64_t bytes, Why why, bool online, Date now);
void drop(std::vector<Entry>& list, const std::vector<std::string>& ids);

// The reason to list for a thrown error; nullopt when the item no longer
// exists and nothing should be listed.
std::optional<Why> why(const std::exception_ptr& error);

// Under the file's lock: read, run `body`, and only if the list changed write
// it and post the problems notification. The body must not wait.
void edit(const std::string& file, const std::function<void(std::vector<Entry>&)>& body);
void clear(const std::string& file, const std::vector<std::string>& ids);

}  // namespace tarrow::Problems
