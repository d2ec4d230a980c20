#pragma once
// A fixture that creates through the system stand-in. g1 and o1 both hold a
// folder Docs (shown merged as g1:d1); g1 also holds Docs/2024.
#include <future>

#include "support/extension/extension_support.hpp"
#include "platform/files.hpp"
#include "platform/uttype.hpp"
#include "shared/activity_feed.hpp"
#include "shared/problems.hpp"

namespace tarrow::testing_ext {

class CreateTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        writeAccounts({account("g1", "google", 1, "groot"), account("o1", "onedrive", 2, "oroot")});
        const std::vector<std::pair<std::string, RemoteItem>> held = {
            {"g1", remote("d1", "Docs", "groot", true)},
            {"g1", remote("d2", "2024", "d1", true)},
            {"o1", remote("e1", "Docs", "oroot", true)}};
        stores["g1"] = std::make_shared<MemoryStore>("groot");
        stores["o1"] = std::make_shared<MemoryStore>("oroot");
        for (const auto& [key, item] : held) stores.at(key)->seed(item);
        system = std::make_unique<fp::System>(
            fp::Domain{"dom", "Tarrow"}, options, [this](const fp::Domain& d, std::shared_ptr<fp::Manager> m) {
                ext = std::make_shared<FileProviderExtension>(d, std::move(m));
                peer(ext).setStoreBuilder([this](const SharedGroup::Account& a, FileProviderExtension::TokenFn,
                                                 FileProviderExtension::RefusedFn) -> std::shared_ptr<StorageProvider> {
                    std::lock_guard g(storesMutex);
                    return stores.at(a.key);
                });
                // Not set up: without the change feed's watcher the only
                // sleepers on the fake clock are the creations.
                return ext;
            });
        peer(ext).loadRuntimes();
        peer(ext).index().turn([&](DriveIndex::State& s) {
            for (const auto& [key, item] : held) s.put(key, item, *item.parent);
            s.rebuild(true);
        });
    }
    void TearDown() override {
        for (auto& [key, s] : stores) s->plan.clear();
        SystemTest::TearDown();
    }

    // The next calls `key` names in the account fail with these, in order,
    // instead of what was planned before.
    void failNext(const std::string& account, const std::string& key, const std::vector<StorageFailure>& failures) {
        auto s = store(account);
        s->plan.clear();
        for (const auto& f : failures) s->plan.fail(key, f, 1);
    }

    // A local file of `size` bytes to copy in.
    std::string localFile(std::int64_t size, const std::string& name = "local") {
        std::string p = dir + "/" + name;
        EXPECT_TRUE(platform::files::atomicWrite(p, std::string(static_cast<std::size_t>(size), 'x')));
        return p;
    }
    fp::ItemProperties fileTemplate(const std::string& parent, const std::string& name,
                                    std::optional<Date> modified = std::nullopt) {
        fp::ItemProperties t;
        t.parentItemIdentifier = parent;
        t.filename = name;
        t.contentType = platform::uttype::typeForFilename(name);
        t.contentModificationDate = modified;
        return t;
    }
    fp::ItemProperties folderTemplate(const std::string& parent, const std::string& name) {
        auto t = fileTemplate(parent, name);
        t.contentType = platform::uttype::kFolder;
        return t;
    }
    // The File Provider code a creation fails with; 0 when it succeeds.
    long createCode(const fp::ItemProperties& t, std::optional<std::string> from) {
        try {
            system->create(t, std::move(from));
            return 0;
        } catch (const fp::Error& e) {
            return e.isFileProvider() ? e.code() : -1;
        }
    }
    std::vector<Problems::Entry> problems() {
        std::vector<Problems::Entry> out;
        Problems::edit(Problems::listFile(), [&](std::vector<Problems::Entry>& list) { out = list; });
        return out;
    }
};

inline StorageFailure failure(StorageFailure::Kind kind, int status = 400) { return StorageFailure(kind, status); }

}  // namespace tarrow::testing_ext
