#pragma once
// A fixture hosting the extension in the system with two accounts in memory.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>

#include "support/extension/extension_support.hpp"
#include "platform/files.hpp"
#include "platform/fileprovider/observers.hpp"

namespace tarrow::testing_ext {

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
                peer(ext).setStoreBuilder([this](const SharedGroup::Account& a, FileProviderExtension::TokenFn,
                                                 FileProviderExtension::RefusedFn) -> std::shared_ptr<StorageProvider> {
                    if (a.key == "g1") return g1;
                    if (a.key == "o1") return o1;
                    if (a.key == "c1") return c1;
                    return nullptr;
                });
                return ext;
            });
        peer(ext).loadRuntimes();
        peer(ext).index().turn([&](DriveIndex::State& s) {
            for (const auto& [key, store] : {std::pair{"g1", g1}, std::pair{"o1", o1}, std::pair{"c1", c1}})
                for (const auto& item : store->liveItems()) s.put(key, item, *item.parent);
            s.rebuild(true);
        });
        system->openFolder(fp::kRootContainerItemIdentifier);
        system->openFolder("g1:d1");
        // The system's own start-up sync of the working set ends before a
        // test changes the stores or the index behind its back.
        system->waitIdle();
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
        return peer(ext).index().turn([&](DriveIndex::State& s) { return s.shown.count(id) > 0; });
    }
    std::vector<std::string> names(const std::string& parent) {
        std::vector<std::string> out;
        for (const auto& e : peer(ext).index().children(parent)) out.push_back(e.name);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::size_t workingSetSignals() {
        system->waitIdle();
        auto all = system->signals();
        return std::count(all.begin(), all.end(), std::string(fp::kWorkingSetContainerItemIdentifier));
    }

    // The calls that look items up or change them, as "bin:x", "unbin:x>parent",
    // "update:x>to"...: contents, previews and the change feed are asked for
    // in the background and are not counted.
    static std::vector<std::string> asked(const MemoryStore& store) {
        return store.plan.callTexts(
            {"ensureRoot", "children", "item", "update", "bin", "unbin", "makeFolder", "upload", "replace"});
    }

    std::shared_ptr<MemoryStore> g1 = std::make_shared<MemoryStore>("groot");
    std::shared_ptr<MemoryStore> o1 = std::make_shared<MemoryStore>("oroot");
    // Empty and unlisted unless a test adds its account.
    std::shared_ptr<MemoryStore> c1 = std::make_shared<MemoryStore>("croot");
};

}  // namespace tarrow::testing_ext
