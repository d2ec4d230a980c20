#pragma once
// A fixture with two accounts whose stores live across runtimes: g1 holds
// Docs/2024, o1 holds nothing yet.
#include "extension/changes/placement.hpp"
#include "support/extension/extension_support.hpp"
#include "shared/problems_why.hpp"

namespace tarrow::testing_ext {

class ChangesTest : public ExtensionTest {
protected:
    void SetUp() override {
        ExtensionTest::SetUp();
        ext = std::make_shared<FileProviderExtension>(fp::Domain{"dom", "Tarrow"}, nullptr);
        peer(ext).setStoreBuilder([this](const SharedGroup::Account& a, FileProviderExtension::TokenFn,
                                         FileProviderExtension::RefusedFn) -> std::shared_ptr<StorageProvider> {
            std::lock_guard g(storesMutex);
            auto& slot = stores[a.key];
            if (!slot) slot = std::make_shared<MemoryStore>(a.root.value_or("root"));
            return slot;
        });
    }
    void TearDown() override {
        // A test that failed with a store still closed must not hang its tasks.
        {
            std::lock_guard g(storesMutex);
            for (auto& [key, s] : stores) s->plan.clear();
        }
        ExtensionTest::TearDown();
    }

    // g1 (first in account order) holds Docs/2024 and a file in the top folder; o1 holds nothing.
    void twoAccounts(std::optional<std::int64_t> gFree = std::nullopt, std::optional<std::int64_t> oFree = std::nullopt) {
        auto g = account("g1", "google", 1, "groot");
        g.free = gFree;
        auto o = account("o1", "onedrive", 2, "oroot");
        o.free = oFree;
        writeAccounts({g, o});
        peer(ext).loadRuntimes();
        const std::vector<RemoteItem> held = {remote("d1", "Docs", "groot", true), remote("d2", "2024", "d1", true),
                                              remote("f1", "a.txt", "groot")};
        for (const auto& item : held) store("g1")->seed(item);
        peer(ext).index().turn([&](DriveIndex::State& s) {
            for (const auto& item : held) s.put("g1", item, *item.parent);
            s.rebuild(true);
        });
    }

};

}  // namespace tarrow::testing_ext
