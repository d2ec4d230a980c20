#pragma once
// A client wired to a fresh fake Graph drive, in fake time.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "backends/onedrive/onedrive_api.hpp"
#include "fakes/fake_onedrive.hpp"
#include "platform/clock.hpp"

namespace tarrow::testing {

class OneDriveTest : public ::testing::Test {
protected:
    OneDriveTest() : api(makeApi()) {
        clock->setAutoAdvance(true);
        drive.setToken("t1");
    }

    OneDriveAPI makeApi() {
        return OneDriveAPI(
            [this] {
                ++tokenCalls;
                std::lock_guard g(tokenMutex);
                return token;
            },
            [this] {
                ++refusals;
                std::lock_guard g(tokenMutex);
                token = renewed;
            },
            drive.base());
    }

    std::string app() const { return drive.appFolderId(); }

    // Asserts `fn` throws a StorageFailure and returns it.
    template <class F>
    static StorageFailure failureOf(F&& fn) {
        try {
            fn();
        } catch (const StorageFailure& f) {
            return f;
        }
        ADD_FAILURE() << "no StorageFailure thrown";
        return StorageFailure(StorageFailure::Kind::other, -1, "none");
    }

    // Seconds the client waited on the process clock.
    double waited() { return clock->elapsed(); }

    platform::FakeClockScope clock;
    fakes::FakeOneDrive drive;
    std::mutex tokenMutex;
    std::string token = "t1";
    std::string renewed = "t1";
    std::atomic<int> tokenCalls{0};
    std::atomic<int> refusals{0};
    OneDriveAPI api;
};

}  // namespace tarrow::testing
