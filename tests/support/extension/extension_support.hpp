#pragma once
// A fixture with a private container, fake time, captured log lines and
// recorded notifications, whose accounts are served by in-memory stores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extension/core/extension.hpp"
#include "support/extension/memory_store.hpp"
#include "platform/clock.hpp"
#include "platform/fileprovider/errors.hpp"
#include "platform/fileprovider/system.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/netpath.hpp"
#include "support/extension/extension_peer.hpp"
#include "support/shared/container_fixture.hpp"

namespace tarrow::testing_ext {

namespace fp = platform::fileprovider;
using Json = platform::json::Json;
// The system's names of its containers, which most tests speak of.
inline constexpr const char* kRoot = fp::kRootContainerItemIdentifier;
inline constexpr const char* kTrash = fp::kTrashContainerItemIdentifier;
inline constexpr const char* kWorkingSet = fp::kWorkingSetContainerItemIdentifier;

// For what other threads do in real time; bounded, with room for a loaded
// sanitizer build (it returns as soon as the condition holds).
inline void waitUntil(const std::function<bool()>& done, const char* what = "condition") {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << what << " never met";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

inline SharedGroup::Account account(const std::string& key, const std::string& provider, std::int64_t order,
                                    std::optional<std::string> root = "root") {
    SharedGroup::Account a;
    a.key = key;
    a.provider = provider;
    a.label = key + " label";
    a.root = std::move(root);
    a.order = order;
    return a;
}

inline RemoteItem remote(const std::string& id, const std::string& name, std::optional<std::string> parent,
                         bool folder = false, std::int64_t size = 5, std::optional<Date> modified = std::nullopt) {
    RemoteItem r;
    r.modified = modified;
    r.id = id;
    r.parent = std::move(parent);
    r.name = name;
    r.isFolder = folder;
    r.size = folder ? 0 : size;
    r.revision = folder ? "" : "rev-" + id;
    return r;
}

// The File Provider error code an exception carries; 0 when it is none.
inline long fileProviderCode(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const fp::Error& err) {
        return err.isFileProvider() ? err.code() : 0;
    } catch (...) {
        return 0;
    }
}

template <class F>
long codeOf(F&& fn) {
    try {
        fn();
    } catch (...) {
        return fileProviderCode(std::current_exception());
    }
    ADD_FAILURE() << "nothing thrown";
    return 0;
}

// While it lives, every executor thread is busy and no new one can start:
// every spawn fails as when the system has no threads left.
class NoThreads {
public:
    NoThreads() {
        const std::size_t busy = platform::executorThreadCount() + 1;
        for (std::size_t i = 0; i < busy; ++i)
            blockers_.push_back(platform::spawn([this] {
                ++started_;
                released_.wait();
            }));
        while (started_ < busy) std::this_thread::yield();
        platform::failThreadStartsForTesting(1 << 20);
    }
    ~NoThreads() {
        platform::failThreadStartsForTesting(0);
        release_.set_value();
        for (auto& b : blockers_) b.get();
    }
    NoThreads(const NoThreads&) = delete;
    NoThreads& operator=(const NoThreads&) = delete;

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<std::size_t> started_{0};
    std::vector<platform::Task<void>> blockers_;
};

class ExtensionTest : public testing_support::ContainerTest {
protected:
    void SetUp() override {
        ContainerTest::SetUp();
        platform::netpath::PathMonitor::setInjectionMode(true);
        logs = std::make_shared<platform::CapturingSink>();
        platform::setLogSink(logs);
    }
    void TearDown() override {
        if (ext) {
            ext->invalidate();
            ext->waitForWatcher();
            // Tasks that answered may still hold the extension (fetch-ahead,
            // previews); its end writes the index's pending save, which must
            // land before the container goes.
            ext->endBackground();
            for (int i = 0; i < 60000 && ext.use_count() > 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(ext.use_count(), 1) << "the extension is still held";
            ext.reset();
        }
        platform::setLogSink(nullptr);
        ContainerTest::TearDown();
    }

    void writeAccounts(const std::vector<SharedGroup::Account>& list) {
        Json doc = Json::array();
        for (const auto& a : list) doc.push_back(Json(a));
        write("accounts.json", doc.dump());
    }

    // An extension (not set up) whose stores are made per new runtime, each
    // an empty account under the account record's top folder.
    std::shared_ptr<FileProviderExtension> makeWithFakes(const std::string& domain = "dom") {
        auto e = std::make_shared<FileProviderExtension>(fp::Domain{domain, "Tarrow"}, nullptr);
        peer(e).setStoreBuilder([this](const SharedGroup::Account& a, FileProviderExtension::TokenFn,
                                       FileProviderExtension::RefusedFn) -> std::shared_ptr<StorageProvider> {
            if (a.provider == "none") return nullptr;
            ++built;
            std::lock_guard g(storesMutex);
            auto& slot = stores[a.key];
            slot = std::make_shared<MemoryStore>(a.root.value_or("root"));
            return slot;
        });
        return e;
    }

    std::shared_ptr<MemoryStore> store(const std::string& key) {
        std::lock_guard g(storesMutex);
        return stores[key];
    }

    bool logged(const std::string& message) {
        for (const auto& m : logs->messages())
            if (m == message) return true;
        return false;
    }

    platform::FakeClockScope clock;
    std::shared_ptr<platform::CapturingSink> logs;
    std::shared_ptr<FileProviderExtension> ext;
    std::mutex storesMutex;
    std::map<std::string, std::shared_ptr<MemoryStore>> stores;
    std::atomic<int> built{0};
};

// The extension hosted by the system stand-in, as the operating system runs it.
class SystemTest : public ExtensionTest {
protected:
    void SetUp() override {
        ExtensionTest::SetUp();
        options.folder = dir + "/system";
        options.enumerateAtStart = false;
        options.completionTimeout = 10;
        options.onViolation = [this](const std::string& m) {
            std::lock_guard g(violationsMutex);
            violations.push_back(m);
        };
    }
    void TearDown() override {
        system.reset();
        {
            std::lock_guard g(violationsMutex);
            EXPECT_TRUE(violations.empty()) << violations.front();
        }
        ExtensionTest::TearDown();
    }

    void startSystem() {
        system = std::make_unique<fp::System>(
            fp::Domain{"dom", "Tarrow"}, options, [this](const fp::Domain& d, std::shared_ptr<fp::Manager> m) {
                auto fakes = makeWithFakes();
                ext = std::make_shared<FileProviderExtension>(d, std::move(m));
                peer(ext).setStoreBuilder(peer(fakes).storeBuilder());
                peer(ext).setUp();
                return ext;
            });
    }

    fp::SystemOptions options;
    std::unique_ptr<fp::System> system;
    std::mutex violationsMutex;
    std::vector<std::string> violations;
};

}  // namespace tarrow::testing_ext
