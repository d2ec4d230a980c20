#pragma once
// Fixtures hosting the extension in the system over in-memory accounts whose
// change feeds the tests drive.
#include <algorithm>
#include <functional>

#include "support/extension/extension_support.hpp"
#include "extension/core/lister.hpp"
#include "platform/fileprovider/observers.hpp"

namespace tarrow::testing_ext {

// The extension hosted by the system, its stores in memory (one per account,
// kept across runtimes). The watcher runs only when a test asks for it; the
// others drive the feed pass by pass.
class FeedTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        write("finder-format-told", "6");
    }

    std::shared_ptr<MemoryStore> feed(const std::string& key, const std::string& root,
                                      MemoryStore::Form form = MemoryStore::Form::items) {
        auto s = std::make_shared<MemoryStore>(root, form);
        std::lock_guard g(feedsMutex);
        feeds[key] = s;
        return s;
    }

    void start(bool watcher = false) {
        system = std::make_unique<fp::System>(
            fp::Domain{"dom", "Tarrow"}, options,
            [this, watcher](const fp::Domain& d, std::shared_ptr<fp::Manager> m) {
                ext = std::make_shared<FileProviderExtension>(d, std::move(m));
                peer(ext).setStoreBuilder([this](const SharedGroup::Account& a, FileProviderExtension::TokenFn,
                                                 FileProviderExtension::RefusedFn) -> std::shared_ptr<StorageProvider> {
                    std::lock_guard g(feedsMutex);
                    auto it = feeds.find(a.key);
                    return it == feeds.end() ? nullptr : it->second;
                });
                if (watcher) peer(ext).setUp();
                return ext;
            });
    }

    std::size_t workingSetSignals() {
        system->waitIdle();
        std::size_t n = 0;
        for (const auto& s : system->signals()) n += s == fp::kWorkingSetContainerItemIdentifier;
        return n;
    }
    std::optional<std::string> cursorOf(const std::string& key) {
        return peer(ext).index().turn([&](DriveIndex::State& s) -> std::optional<std::string> {
            auto it = s.accounts.find(key);
            return it == s.accounts.end() ? std::nullopt : it->second.cursor;
        });
    }
    std::vector<std::string> shownNames(const std::string& parent) {
        std::vector<std::string> out;
        for (const auto& e : peer(ext).index().children(parent)) out.push_back(e.name);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const auto& l : logs->lines())
            if (l.level == platform::LogLevel::error) out.push_back(l.message);
        return out;
    }

    // A change enumeration of a container from an anchor, straight on the extension's enumerator.
    fp::ChangeCollector::Result changesFrom(const std::string& container, const std::string& anchor) {
        auto contract = std::make_shared<fp::Contract>([this](const std::string& m) {
            std::lock_guard g(violationsMutex);
            violations.push_back(m);
        });
        auto collector = std::make_shared<fp::ChangeCollector>(contract, "changes");
        ext->enumeratorForContainerItemIdentifier(container, fp::Request{})
            ->enumerateChangesForObserver(collector, fp::SyncAnchor{anchor});
        return collector->wait(10);
    }

    std::mutex feedsMutex;
    std::map<std::string, std::shared_ptr<MemoryStore>> feeds;
};

// The calls the feed and the lister make of a store, as "children:d",
// "latestCursor", "changes:0", "emptyBin".
inline std::vector<std::string> feedCalls(const MemoryStore& store) {
    return store.plan.callTexts({"children", "latestCursor", "changes", "emptyBin"});
}

// The extension hosted by the system, over one account "g1" served from memory.
class ServingTest : public FeedTest {
protected:
    void SetUp() override {
        FeedTest::SetUp();
        g1 = feed("g1", "groot");
        writeAccounts({account("g1", "google", 1, "groot")});
    }

    std::shared_ptr<MemoryStore> g1;
};

}  // namespace tarrow::testing_ext
