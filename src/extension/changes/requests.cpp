// The host application's request files: keep, stop keeping and restore, and
// the location's bin brought in line with "deleted.json".
#include <algorithm>
#include <functional>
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

    // A folder goes before every record whose copies it held, however deep
    // the paths say each was when deleted (a folder may have moved deeper
    // before its own deletion); among records that are ready, the shallowest
    // path first, then the collected order.
    const std::size_t n = order.size();
    std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> folderHolding;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& record = *byId.at(order[i]);
        if (!record.isFolder) continue;
        for (const auto& p : record.parts) folderHolding[{p.account, p.remote}].push_back(i);
    }
    std::vector<std::size_t> waiting(n, 0), rank(n, 0);
    std::vector<std::vector<std::size_t>> heldItems(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& record = *byId.at(order[i]);
        rank[i] = depth(record.path);
        std::set<std::size_t> folders;
        for (const auto& p : record.parts)
            if (auto it = folderHolding.find({p.account, p.parent}); it != folderHolding.end())
                folders.insert(it->second.begin(), it->second.end());
        folders.erase(i);
        waiting[i] = folders.size();
        for (std::size_t f : folders) heldItems[f].push_back(i);
    }
    std::set<std::pair<std::size_t, std::size_t>> ready;  // (depth, collected place)
    for (std::size_t i = 0; i < n; ++i)
        if (waiting[i] == 0) ready.emplace(rank[i], i);
    std::vector<bool> placed(n, false);
    std::vector<std::string> out;
    out.reserve(n);
    while (out.size() < n) {
        std::size_t next = n;
        if (!ready.empty()) {
            next = ready.begin()->second;
            ready.erase(ready.begin());
        } else {
            // Folders that each held the other: no order serves, depth decides.
            for (std::size_t i = 0; i < n; ++i)
                if (!placed[i] && (next == n || rank[i] < rank[next])) next = i;
        }
        if (placed[next]) continue;
        placed[next] = true;
        out.push_back(order[next]);
        for (std::size_t item : heldItems[next])
            if (!placed[item] && --waiting[item] == 0) ready.emplace(rank[item], item);
    }
    return out;
}

void FileProviderExtension::handleAppRequests() noexcept {
    auto drain = [](const char* name) { return SharedGroup::drainRequest(SharedGroup::file(name)); };
    // Each step fails alone: one that meets a failure leaves the others their
    // turn, and the enumeration that runs this pass goes on whatever it met.
    auto step = [](const char* what, const std::function<void()>& body) {
        try {
            body();
        } catch (...) {
            driveLog().error("host requests: %{public}s: %{public}s",
                             {std::string(what), failureText(std::current_exception())});
        }
    };
    step("stop keeping", [&] {
        if (auto ids = drain(SharedGroup::kUnkeepRequest); !ids.empty()) {
            index.setKept(ids, false);
            driveLog().notice("stopped keeping %{public}ld items for the app", {static_cast<long long>(ids.size())});
        }
    });
    step("keep", [&] {
        if (auto ids = drain(SharedGroup::kKeepRequest); !ids.empty()) {
            index.setKept(ids, true);
            driveLog().notice("kept %{public}ld items for the app", {static_cast<long long>(ids.size())});
        }
    });
    step("bin", [&] {
        // Taken before the records are read: an entry binned after this may
        // have a record those do not hold yet, and stays.
        const double readAt = platform::clock().monotonic();
        TextSet still;
        for (const auto& r : SharedGroup::loadDeleted(platform::clock().now())) still.insert(r.id);
        if (index.dropFromBin(still, readAt)) signalWorkingSet();
    });
    step("restore", [&] {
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
    });
}

}  // namespace tarrow
