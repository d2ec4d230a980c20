#pragma once
// An account in memory with a bin, strict where the services are (an item in
// the bin is not found; moves need a live parent, and a move that names the
// folder it leaves must name the item's parent, since an item has one parent
// only; asked for its top folder without the known id it makes a new one; a
// replace must name the revision it starts from, unless told to ignore it as
// some services do), and a fixture hosting the extension in the system with
// two such accounts.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>

#include "support/extension/extension_support.hpp"
#include "platform/files.hpp"
#include "platform/fileprovider/observers.hpp"

namespace tarrow::testing_ext {

class BinStore : public RefusingStore {
public:
    explicit BinStore(std::string root) : root_(std::move(root)) {}

    void put(const RemoteItem& item) {
        std::lock_guard g(m_);
        live_[item.id] = item;
    }
    std::optional<RemoteItem> live(const std::string& id) {
        std::lock_guard g(m_);
        auto it = live_.find(id);
        return it == live_.end() ? std::nullopt : std::optional(it->second);
    }
    std::vector<RemoteItem> liveItems() {
        std::lock_guard g(m_);
        std::vector<RemoteItem> out;
        for (const auto& [id, item] : live_) out.push_back(item);
        return out;
    }
    bool binned(const std::string& id) {
        std::lock_guard g(m_);
        return bin_.count(id) > 0;
    }
    // op is the call's name or name + ":" + its first argument.
    void failOn(const std::string& op, StorageFailure f) {
        std::lock_guard g(m_);
        failures_.insert_or_assign(op, f);
    }
    void clearFailures() {
        std::lock_guard g(m_);
        failures_.clear();
    }
    // unbin puts items under this folder, whatever parent was asked for.
    void misplaceInto(std::optional<std::string> folder) {
        std::lock_guard g(m_);
        misplace_ = std::move(folder);
    }
    // "bin:x", "unbin:x>parent", "update:x>to", "ensureRoot:known", "item:x", "children:x".
    std::vector<std::string> calls() {
        std::lock_guard g(m_);
        return calls_;
    }
    bool called(const std::string& prefix) {
        auto all = calls();
        return std::any_of(all.begin(), all.end(), [&](const auto& c) { return c.rfind(prefix, 0) == 0; });
    }
    std::vector<std::string> rootsMade() {
        std::lock_guard g(m_);
        return rootsMade_;
    }
    // Runs as each bin call starts, outside the store's lock: what else
    // happens while that call is on the wire.
    void duringBin(std::function<void()> fn) {
        std::lock_guard g(m_);
        duringBin_ = std::move(fn);
    }

    // The change feed: every item binned since the last page, as removed.
    std::string latestCursor() override { return "now"; }
    FeedPage changes(const std::string&) override {
        std::lock_guard g(m_);
        std::vector<RemoteChange> page;
        for (const auto& id : binnedSincePage_) page.push_back({id, std::nullopt});
        binnedSincePage_.clear();
        return FeedPage::itemsPage(std::move(page), "now");
    }

    std::string ensureRoot(const std::optional<std::string>& known) override {
        std::lock_guard g(m_);
        enterLocked("ensureRoot", known.value_or(""), "");
        if (known && *known == root_) return root_;
        rootsMade_.push_back(root_ + "-" + std::to_string(rootsMade_.size() + 2));
        return rootsMade_.back();
    }
    std::vector<RemoteItem> children(const std::string& folder) override {
        std::lock_guard g(m_);
        enterLocked("children", folder, "");
        if (!isFolderLocked(folder)) throw StorageFailure(StorageFailure::Kind::notFound, 404);
        std::vector<RemoteItem> out;
        for (const auto& [id, item] : live_)
            if (item.parent == folder) out.push_back(item);
        return out;
    }
    RemoteItem item(const std::string& id) override {
        std::lock_guard g(m_);
        enterLocked("item", id, "");
        auto it = live_.find(id);
        if (it == live_.end()) throw StorageFailure(StorageFailure::Kind::notFound, 404);
        return it->second;
    }
    RemoteItem update(const std::string& id, const std::optional<std::string>& name,
                      const std::optional<std::string>& from, const std::optional<std::string>& to) override {
        std::lock_guard g(m_);
        enterLocked("update", id, ">" + to.value_or(""));
        auto it = live_.find(id);
        if (it == live_.end()) throw StorageFailure(StorageFailure::Kind::notFound, 404);
        if (to && !isFolderLocked(*to)) throw StorageFailure(StorageFailure::Kind::notFound, 404);
        // Leaving a folder it is not in would give it a second parent.
        if (to && from && *from != *to && it->second.parent != from && it->second.parent != to)
            throw StorageFailure(StorageFailure::Kind::other, 403, "cannotAddParent");
        if (name) it->second.name = *name;
        if (to) it->second.parent = *to;
        return it->second;
    }
    void bin(const std::string& id) override {
        std::function<void()> during;
        {
            std::lock_guard g(m_);
            during = duringBin_;
        }
        if (during) during();
        std::lock_guard g(m_);
        enterLocked("bin", id, "");
        auto it = live_.find(id);
        if (it == live_.end()) throw StorageFailure(StorageFailure::Kind::notFound, 404);
        bin_[id] = it->second;
        live_.erase(it);
        binnedSincePage_.push_back(id);
    }
    void unbin(const std::string& id, const std::string& name, const std::string& parent) override {
        std::lock_guard g(m_);
        enterLocked("unbin", id, ">" + parent);
        auto it = bin_.find(id);
        if (it == bin_.end() || !isFolderLocked(parent)) throw StorageFailure(StorageFailure::Kind::notFound, 404);
        RemoteItem back = it->second;
        back.name = name;
        back.parent = misplace_.value_or(parent);
        bin_.erase(it);
        live_[id] = back;
    }

    // Replaces whatever revision is named, as services without a conditional replace do.
    std::atomic<bool> ignoresBase{false};

    // The bytes last sent for a file.
    std::optional<std::string> contents(const std::string& id) {
        std::lock_guard g(m_);
        auto it = contents_.find(id);
        return it == contents_.end() ? std::nullopt : std::optional(it->second);
    }
    // The account's copy changes behind the Mac's back.
    void changeRemotely(const std::string& id) {
        std::lock_guard g(m_);
        live_.at(id).revision += "+";
    }
    RemoteItem makeFolder(const std::string& name, const std::string& parent) override {
        std::lock_guard g(m_);
        enterLocked("makeFolder", name, ">" + parent);
        if (!isFolderLocked(parent)) throw StorageFailure(StorageFailure::Kind::notFound, 404);
        RemoteItem made = remote("mf" + std::to_string(++made_), name, parent, true);
        live_[made.id] = made;
        return made;
    }
    RemoteItem upload(const std::string& file, const std::string& name, const std::optional<std::string>& parent,
                      const std::optional<std::string>&, std::optional<Date>, const UploadProgress&) override {
        std::lock_guard g(m_);
        enterLocked("upload", name, ">" + parent.value_or(""));
        if (!parent || !isFolderLocked(*parent)) throw StorageFailure(StorageFailure::Kind::notFound, 404);
        const std::string bytes = platform::files::readFile(file).value_or("");
        RemoteItem made = remote("up" + std::to_string(++made_), name, parent, false,
                                 static_cast<std::int64_t>(bytes.size()));
        made.revision = "r-" + made.id;
        live_[made.id] = made;
        contents_[made.id] = bytes;
        return made;
    }
    // Half the bytes are reported sent before the service answers, as on a wire.
    RemoteItem replace(const std::string& file, const std::string& name, const std::string& id,
                       const std::string& base, std::optional<Date> modified, const UploadProgress& progress) override {
        const std::string bytes = platform::files::readFile(file).value_or("");
        const auto size = static_cast<std::int64_t>(bytes.size());
        if (progress) progress(size / 2, size);
        std::lock_guard g(m_);
        enterLocked("replace", id, "");
        auto it = live_.find(id);
        if (it == live_.end()) throw StorageFailure(StorageFailure::Kind::notFound, 404);
        if (!ignoresBase && base != it->second.revision) throw StorageFailure(StorageFailure::Kind::conflict, 412);
        if (progress) progress(size, size);
        RemoteItem& item = it->second;
        item.name = name;
        item.size = size;
        item.revision += "'";
        item.modified = modified;
        contents_[id] = bytes;
        return item;
    }

private:
    void enterLocked(const std::string& op, const std::string& arg, const std::string& more) {
        calls_.push_back(op + ":" + arg + more);
        for (const auto& key : {op, op + ":" + arg})
            if (auto it = failures_.find(key); it != failures_.end()) throw it->second;
    }
    bool isFolderLocked(const std::string& id) const {
        if (id == root_) return true;
        auto it = live_.find(id);
        return it != live_.end() && it->second.isFolder;
    }

    const std::string root_;
    std::mutex m_;
    std::map<std::string, RemoteItem> live_;
    std::map<std::string, RemoteItem> bin_;
    std::map<std::string, StorageFailure> failures_;
    std::optional<std::string> misplace_;
    std::vector<std::string> calls_;
    std::vector<std::string> rootsMade_;
    std::map<std::string, std::string> contents_;
    std::function<void()> duringBin_;
    std::vector<std::string> binnedSincePage_;
    int made_ = 0;
};

// g1 (root "groot") holds Docs/a.txt and b.txt at the top; o1 (root "oroot")
// holds Docs/c.txt, so Docs is one folder of two parts. The watcher does not
// run: the system's own calls drive everything.
class BinTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        write("finder-format-told", "6");
        g1->put(remote("d1", "Docs", "groot", true));
        g1->put(remote("f1", "a.txt", "d1"));
        g1->put(remote("f2", "b.txt", "groot"));
        o1->put(remote("od1", "Docs", "oroot", true));
        o1->put(remote("f3", "c.txt", "od1"));
        writeAccounts({account("g1", "google", 1, "groot"), account("o1", "onedrive", 2, "oroot")});
    }

    // Starts the system with the index holding both accounts (so Docs is
    // shown as g1:d1) and lets it list the top and Docs.
    void start() {
        system = std::make_unique<fp::System>(
            fp::Domain{"dom", "Tarrow"}, options, [this](const fp::Domain& d, std::shared_ptr<fp::Manager> m) {
                ext = std::make_shared<FileProviderExtension>(d, std::move(m));
                ext->storeBuilder = [this](const SharedGroup::Account& a, FileProviderExtension::TokenFn,
                                           FileProviderExtension::RefusedFn) -> std::shared_ptr<StorageProvider> {
                    if (a.key == "g1") return g1;
                    if (a.key == "o1") return o1;
                    return nullptr;
                };
                return ext;
            });
        ext->loadRuntimes();
        ext->index.turn([&](DriveIndex::State& s) {
            for (const auto& [key, store] : {std::pair{"g1", g1}, std::pair{"o1", o1}})
                for (const auto& item : store->liveItems()) s.put(key, item, *item.parent);
            s.rebuild(true);
        });
        system->openFolder(fp::kRootContainerItemIdentifier);
        system->openFolder("g1:d1");
    }

    // The error code a person's deletion gets; 0 when it went through.
    long removeCode(const std::string& id) {
        try {
            system->remove(id);
            // Fetch-ahead's downloads taken before the deletion end first: one
            // ending later would look the item up wherever its store has it then.
            system->waitIdle();
            return 0;
        } catch (const fp::Error& e) {
            return e.code();
        }
    }

    std::vector<SharedGroup::Deleted> records() { return SharedGroup::loadDeleted(clock->now()); }
    std::optional<SharedGroup::Deleted> record(const std::string& id) {
        for (const auto& r : records())
            if (r.id == id) return r;
        return std::nullopt;
    }
    bool shown(const std::string& id) {
        return ext->index.turn([&](DriveIndex::State& s) { return s.shown.count(id) > 0; });
    }
    std::vector<std::string> names(const std::string& parent) {
        std::vector<std::string> out;
        for (const auto& e : ext->index.children(parent)) out.push_back(e.name);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::size_t workingSetSignals() {
        system->waitIdle();
        auto all = system->signals();
        return std::count(all.begin(), all.end(), std::string(fp::kWorkingSetContainerItemIdentifier));
    }

    std::shared_ptr<BinStore> g1 = std::make_shared<BinStore>("groot");
    std::shared_ptr<BinStore> o1 = std::make_shared<BinStore>("oroot");
};

}  // namespace tarrow::testing_ext
