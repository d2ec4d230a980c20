// The merged tree: every account's listings fed into one drive index.
#include <algorithm>
#include <set>
#include <stdexcept>

#include "demo_support.hpp"
#include "index/drive_index.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace tarrow::drive {

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string labelOf(std::string_view key, const std::vector<DemoAccount>& runs) {
    for (const auto& r : runs)
        if (r.key == key) return r.label;
    return std::string(key);
}

std::vector<DriveIndex::Shown> sortedChildren(DriveIndex& index, std::string_view id) {
    auto children = index.children(id);
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return children;
}

void printTree(DriveIndex& index, std::string_view id, int depth, const std::vector<DemoAccount>& runs) {
    for (const auto& entry : sortedChildren(index, id)) {
        std::string where;
        for (const auto& [account, remote] : index.parts(entry.id))
            where += (where.empty() ? "" : " + ") + labelOf(account, runs);
        // A file is its one account's item: its id names the account.
        if (where.empty()) where = labelOf(entry.account(), runs);
        std::string name = std::string(2 * depth, ' ') + entry.name + (entry.isFolder ? "/" : "");
        std::string size = entry.isFolder ? "" : humanBytes(entry.size);
        std::printf("    %-30s %10s  %s\n", name.c_str(), size.c_str(), where.c_str());
        if (entry.isFolder) printTree(index, entry.id, depth + 1, runs);
    }
}

}  // namespace

void showMergedTree(const std::string& indexFile, const std::vector<SharedGroup::Account>& accounts,
                    const std::vector<DemoAccount>& runs, Counter& counter) {
    std::printf("\ndrive index (one shown tree over every account)\n");
    std::size_t expectedProjects = 0, listedAccounts = 0;
    for (const auto& r : runs) {
        if (r.tree.empty()) continue;
        ++listedAccounts;
        for (const auto& [folder, listing] : r.tree)
            for (const auto& item : listing)
                if (item.isFolder && item.name == "Projects")
                    for (const auto& [inner, innerListing] : r.tree)
                        if (inner == item.id) expectedProjects += innerListing.size();
    }
    {
        DriveIndex index(indexFile);
        counter.step("setAccounts", [&] {
            bool changed = index.setAccounts(accounts);
            return count(accounts.size(), "account") + (changed ? ", index changed" : ", no change");
        });
        counter.step("applyListing", [&] {
            std::size_t listings = 0, items = 0;
            const Date start = platform::clock().now();
            for (const auto& r : runs)
                for (const auto& [folder, listing] : r.tree) {
                    index.applyListing(r.key, folder, listing, start);
                    ++listings;
                    items += listing.size();
                }
            return count(listings, "listing") + " of " + count(items, "item");
        });
        counter.step("merged", [&] {
            std::size_t folders = 0, top = 0;
            std::string projectsId;
            for (const auto& entry : index.children("")) {
                ++top;
                if (entry.isFolder) ++folders;
                if (entry.isFolder && entry.name == "Projects") projectsId = entry.id;
            }
            if (listedAccounts > 0 && projectsId.empty()) throw Failure("no Projects folder is shown");
            if (!projectsId.empty()) {
                auto parts = index.parts(projectsId);
                if (parts.size() != listedAccounts)
                    throw Failure("Projects merges " + std::to_string(parts.size()) + " of " +
                                  std::to_string(listedAccounts) + " accounts");
                std::set<std::string> names;
                for (const auto& entry : index.children(projectsId)) names.insert(entry.name);
                if (names.size() != expectedProjects)
                    throw Failure("Projects shows " + std::to_string(names.size()) + " distinct names for " +
                                  std::to_string(expectedProjects) + " items");
            }
            if (projectsId.empty()) return count(top, "entry", "entries") + " at the top";
            return count(top, "entry", "entries") + " at the top; Projects/ merged over " + count(listedAccounts, "account") +
                   ", clashing names numbered";
        });
        printTree(index, "", 0, runs);
        index.saveSoon();
    }
    counter.step("index file", [&] {
        auto size = platform::files::fileSize(indexFile);
        if (!size) throw Failure("not written");
        auto again = DriveIndex::load(indexFile);
        return "saved on close, " + humanBytes(static_cast<std::int64_t>(*size)) + ", read back with " +
               count(again.items.size(), "item") + " and " + count(again.shown.size(), "shown entry", "shown entries");
    });
}

}  // namespace tarrow::drive
