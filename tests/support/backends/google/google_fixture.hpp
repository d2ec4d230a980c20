#pragma once
// A Drive client wired to a fake Drive service, in fake time.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "backends/google/google_drive_api.hpp"
#include "fakes/fake_google.hpp"
#include "platform/clock.hpp"
#include "support/shared/thrown.hpp"

namespace tarrow::testing {

using fakes::Fault;
using fakes::FakeGoogle;
using fakes::RecordedRequest;
using fakes::Reply;

inline constexpr const char* kFilePath = R"(/drive/v3/files/[^/]+)";
inline constexpr const char* kFilesPath = R"(/drive/v3/files)";

class DriveTest : public ::testing::Test {
protected:
    DriveTest() : api(makeAPI()) { clock->setAutoAdvance(true); }

    GoogleDriveAPI makeAPI() {
        return GoogleDriveAPI(
            [this] {
                ++tokenCalls;
                return drive.token();
            },
            [this] {
                ++refusedCalls;
                drive.rotateToken();
            },
            drive.baseUrl());
    }

    // Seconds the client waited on the process clock.
    double waited() { return clock->elapsed(); }

    std::vector<RecordedRequest> requests(const char* method, const char* pattern) {
        return drive.server().requests(method, pattern);
    }

    static std::string errorBody(int code, const std::string& reason) { return FakeGoogle::errorBody(code, reason); }

    platform::FakeClockScope clock;
    FakeGoogle drive;
    std::atomic<int> tokenCalls{0};
    std::atomic<int> refusedCalls{0};
    GoogleDriveAPI api;
};

// Runs `fn` and returns the client failure it throws (fails the test otherwise).
template <class F>
GoogleDriveAPI::Failure apiFailureOf(F&& fn) {
    return thrownBy(std::forward<F>(fn), GoogleDriveAPI::Failure(-1));
}

}  // namespace tarrow::testing
