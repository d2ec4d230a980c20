#pragma once
// A store wired to a fresh fake endpoint, in fake time, with token and refusal
// callables that record when and how often they run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/cloudflare/cloudflare_store.hpp"
#include "support/shared/thrown.hpp"
#include "fakes/fake_cloudflare.hpp"
#include "platform/clock.hpp"
#include "platform/http/http.hpp"

namespace tarrow::testing {

using fakes::Fault;
using Json = platform::json::Json;
using Kind = StorageFailure::Kind;

class StoreHarness {
public:
    explicit StoreHarness(fakes::ServerOptions options = {}, std::string endpointSuffix = "/base/")
        : fake(options) {
        clock->setAutoAdvance(true);
        store = makeStore(fake.endpoint() + endpointSuffix);
    }

    std::shared_ptr<CloudflareStore> makeStore(const std::string& endpointText) {
        auto endpoint = CloudflareEndpoint::parse(endpointText);
        EXPECT_TRUE(endpoint.has_value()) << endpointText;
        return std::make_shared<CloudflareStore>(
            endpoint.value_or(CloudflareEndpoint{}),
            [this] {
                std::lock_guard lock(mutex);
                tokenTimes.push_back(platform::clock().monotonic());
                if (tokenFailure) throw *tokenFailure;
                return token;
            },
            [this] {
                std::lock_guard lock(mutex);
                ++refusals;
                if (!renewedToken.empty()) token = renewedToken;
            },
            client, CloudflareStore::defaultLimits());
    }

    // Seconds between successive attempts, read from the token calls.
    std::vector<double> waits() {
        std::lock_guard lock(mutex);
        std::vector<double> out;
        for (std::size_t i = 1; i < tokenTimes.size(); ++i) out.push_back(tokenTimes[i] - tokenTimes[i - 1]);
        return out;
    }
    std::size_t attempts() {
        std::lock_guard lock(mutex);
        return tokenTimes.size();
    }

    platform::FakeClockScope clock;
    fakes::FakeCloudflare fake;
    platform::http::Client client;
    std::shared_ptr<CloudflareStore> store;

    std::mutex mutex;
    std::string token = "test-token";
    std::string renewedToken;  // what a refusal turns the token into, when set
    std::optional<StorageFailure> tokenFailure;
    std::vector<double> tokenTimes;
    int refusals = 0;
};

// A new empty folder under the tests' temporary folder, its name led by `prefix`.
// Folders freshFolder made, removed when the test that made them ends.
class FreshFolders final : public ::testing::EmptyTestEventListener {
public:
    static void add(std::string path) {
        static FreshFolders* const self = [] {
            auto* listener = new FreshFolders;  // owned by the listener list
            ::testing::UnitTest::GetInstance()->listeners().Append(listener);
            return listener;
        }();
        std::lock_guard g(self->mutex_);
        self->made_.push_back(std::move(path));
    }

    void OnTestEnd(const ::testing::TestInfo&) override { removeAll(); }
    void OnTestProgramEnd(const ::testing::UnitTest&) override { removeAll(); }

private:
    void removeAll() {
        std::lock_guard g(mutex_);
        std::error_code ignored;
        for (const auto& path : made_) std::filesystem::remove_all(path, ignored);
        made_.clear();
    }

    std::mutex mutex_;
    std::vector<std::string> made_;
};

// A fresh folder under the temporary folder, gone when the test ends.
inline std::string freshFolder(const std::string& prefix) {
    static std::atomic<int> counter = 0;
    namespace fs = std::filesystem;
    fs::path dir = fs::path(::testing::TempDir()) /
                   (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(dir);
    fs::create_directories(dir);
    FreshFolders::add(dir.string());
    return dir.string();
}

inline std::string describe(const std::optional<StorageFailure>& f) {
    return f ? f->description() : std::string("success");
}

}  // namespace tarrow::testing
