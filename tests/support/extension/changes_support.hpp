#pragma once
// Stores that make folders (optionally held at a gate or refused) and a
// fixture with two accounts: g1 holds Docs/2024, o1 holds nothing yet.
#include <chrono>
#include <condition_variable>
#include <thread>

#include "extension/changes/placement.hpp"
#include "support/extension/extension_support.hpp"
#include "shared/problems_why.hpp"

namespace tarrow::testing_ext {

class FolderStore : public FakeStore {
public:
    struct Made {
        std::string name;
        std::string parent;
        friend bool operator==(const Made&, const Made&) = default;
    };

    // While closed, makeFolder waits until open() (or the test's end).
    void close() {
        std::lock_guard g(m_);
        closed_ = true;
    }
    void open() {
        {
            std::lock_guard g(m_);
            closed_ = false;
        }
        cv_.notify_all();
    }
    void refuseFolders(std::optional<StorageFailure> f) {
        std::lock_guard g(m_);
        folderFailure_ = std::move(f);
    }
    std::vector<Made> made() {
        std::lock_guard g(m_);
        return made_;
    }
    // Waits (in real time) until makeFolder has been entered `n` times.
    bool waitEntered(std::size_t n) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, std::chrono::seconds(10), [&] { return entered_ >= n; });
    }

    StorageLimits limits() const override { return {maxFileSize, {}}; }
    RemoteItem makeFolder(const std::string& name, const std::string& parent) override {
        std::unique_lock l(m_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(l, [&] { return !closed_; });
        if (folderFailure_) throw *folderFailure_;
        made_.push_back({name, parent});
        return remote("made" + std::to_string(made_.size()), name, parent, true);
    }

    std::int64_t maxFileSize = std::int64_t(1) << 30;

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool closed_ = false;
    std::size_t entered_ = 0;
    std::optional<StorageFailure> folderFailure_;
    std::vector<Made> made_;
};

class ChangesTest : public ExtensionTest {
protected:
    void SetUp() override {
        ExtensionTest::SetUp();
        ext = std::make_shared<FileProviderExtension>(fp::Domain{"dom", "Tarrow"}, nullptr);
        ext->storeBuilder = [this](const SharedGroup::Account& a, FileProviderExtension::TokenFn,
                                   FileProviderExtension::RefusedFn) -> std::shared_ptr<StorageProvider> {
            std::lock_guard g(foldersMutex);
            auto& slot = folders[a.key];
            if (!slot) slot = std::make_shared<FolderStore>();
            return slot;
        };
    }
    void TearDown() override {
        // A test that failed with a store still closed must not hang its tasks.
        std::lock_guard g(foldersMutex);
        for (auto& [key, s] : folders) s->open();
        folders.clear();
        ExtensionTest::TearDown();
    }

    // g1 (first in account order) holds Docs/2024 and a file in the top folder; o1 holds nothing.
    void twoAccounts(std::optional<std::int64_t> gFree = std::nullopt, std::optional<std::int64_t> oFree = std::nullopt) {
        auto g = account("g1", "google", 1, "groot");
        g.free = gFree;
        auto o = account("o1", "onedrive", 2, "oroot");
        o.free = oFree;
        writeAccounts({g, o});
        ext->loadRuntimes();
        ext->index.turn([](DriveIndex::State& s) {
            s.put("g1", remote("d1", "Docs", "groot", true), "groot");
            s.put("g1", remote("d2", "2024", "d1", true), "d1");
            s.put("g1", remote("f1", "a.txt", "groot"), "groot");
            s.rebuild(true);
        });
    }

    std::shared_ptr<FolderStore> folder(const std::string& key) {
        std::lock_guard g(foldersMutex);
        return folders.at(key);
    }

    std::mutex foldersMutex;
    std::map<std::string, std::shared_ptr<FolderStore>> folders;
};

}  // namespace tarrow::testing_ext
