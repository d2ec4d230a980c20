// The host application's request files: keep, stop keeping and restore, and
// the location's bin brought in line with "deleted.json".
#include <algorithm>
#include <map>
#include <set>

#include "extension/changes/restore_order.hpp"
#include "extension/core/extension.hpp"
#include "platform/clock.hpp"

namespace tarrow {

namespace {

std::size_t depth(const std::string& path) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < path.size();) {
        std::size_t end = path.find('/', i);
        if (end == std::string::npos) end = path.size();
        if (end > i) ++n;
        i = end + 1;
    }
    return n;
}

}  // namespace

std::vector<std::string> restoreOrder(const std::vector<std::string>& requested,
                                      const std::vector<SharedGroup::Deleted>& records) {
    std::map<std::string, const SharedGroup::Deleted*> byId;
    for (const auto& r : records) byId.emplace(r.id, &r);

    std::vector<std::string> stack(requested.begin(), requested.end());
    std::vector<std::string> order;
    std::set<std::string> taken;
    while (!stack.empty()) {
        std::string id = std::move(stack.back());
        stack.pop_back();
        auto found = byId.find(id);
        if (found == byId.end() || !taken.insert(id).second) continue;
        order.push_back(id);
        for (const auto& part : found->second->parts) {
            for (const auto& folder : records) {
                if (!folder.isFolder) continue;
                bool held = std::any_of(folder.parts.begin(), folder.parts.end(), [&](const auto& p) {
                    return p.account == part.account && p.remote == part.parent;
                });
                if (held) stack.push_back(folder.id);
            }
        }
    }

    std::vector<std::pair<std::size_t, std::string>> ranked;
    for (auto& id : order) ranked.emplace_back(depth(byId.at(id)->path), std::move(id));
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [d, id] : ranked) out.push_back(std::move(id));
    return out;
}

void FileProviderExtension::handleAppRequests() noexcept {
    auto drain = [](const char* name) { return SharedGroup::drainRequest(SharedGroup::file(name)); };
    try {
        if (auto ids = drain(SharedGroup::kUnkeepRequest); !ids.empty()) {
            index.setKept(ids, false);
            driveLog().notice("stopped keeping %{public}ld items for the app", {static_cast<long long>(ids.size())});
        }
        if (auto ids = drain(SharedGroup::kKeepRequest); !ids.empty()) {
            index.setKept(ids, true);
            driveLog().notice("kept %{public}ld items for the app", {static_cast<long long>(ids.size())});
        }

        // Taken before the records are read: an entry binned after this may
        // have a record those do not hold yet, and stays.
        const double readAt = platform::clock().monotonic();
        TextSet still;
        for (const auto& r : SharedGroup::loadDeleted(platform::clock().now())) still.insert(r.id);
        if (index.dropFromBin(still, readAt)) signalWorkingSet();

        auto requested = drain(SharedGroup::kRestoreRequest);
        if (requested.empty()) return;
        long long restored = 0;
        for (const std::string& id : restoreOrder(requested, SharedGroup::loadDeleted(platform::clock().now()))) {
            // Read again each time: an earlier put back changes the list.
            auto records = SharedGroup::loadDeleted(platform::clock().now());
            auto record = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == id; });
            if (record == records.end()) continue;
            try {
                putBackRecord(*record);
                ++restored;
            } catch (...) {
                driveLog().error("restore failed: %{public}s", {failureText(std::current_exception())});
            }
        }
        driveLog().notice("restored %{public}ld of %{public}ld items for the app",
                          {restored, static_cast<long long>(requested.size())});
    } catch (...) {
        // The enumeration that runs this pass goes on whatever it met.
        driveLog().error("host requests: %{public}s", {failureText(std::current_exception())});
    }
}

}  // namespace tarrow
