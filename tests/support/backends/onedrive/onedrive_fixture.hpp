/*
 * Gives each test a fake Graph drive and a real client talking to it, with waiting done on a fake
 * clock that moves by itself. The client fetches its token through one callback and reports a
 * refused one through another, which swaps in the renewed value; both are counted so that a test
 * can check how often they ran. The tokens and the captured log lines each have their own mutex,
 * so the callbacks may run on other threads than the test's.
 */
#pragma once
// A client wired to a fresh fake Graph drive, in fake time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/onedrive/onedrive_api.hpp"
#include "fakes/fake_onedrive.hpp"
#include "platform/clock.hpp"
#include "support/shared/thrown.hpp"

namespace tarrow::testing {

using fakes::Fault;
using fakes::Reply;
using Kind = StorageFailure::Kind;
using nlohmann::json;

class OneDriveTest : public ::testing::Test {
protected:
    explicit OneDriveTest(fakes::ServerOptions options = {}) : drive(options), api(makeApi()) {
        clock->setAutoAdvance(true);
        // The same value that token starts with, so client and drive agree until a test changes
        // one side.
        drive.setToken("t1");
    }
    ~OneDriveTest() override {
        // The hook belongs to the client class, not to one client, and captures this fixture: left
        // in place, a later log line would lock a destroyed mutex.
        OneDriveAPI::setLog(nullptr);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // A path in this test's own temporary folder.
    std::string tempPath(const std::string& name) {
        if (dir_.empty()) {
            auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
            dir_ = std::filesystem::temp_directory_path() /
                   ("onedrive-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
            std::filesystem::remove_all(dir_);
            std::filesystem::create_directories(dir_);
        }
        return (dir_ / name).string();
    }
    std::string writeFile(const std::string& name, const std::string& bytes) {
        std::string path = tempPath(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Captures what the client logs through its hook.
    std::vector<std::string> logged() {
        std::lock_guard g(logMutex_);
        return lines_;
    }
    void captureLog() {
        OneDriveAPI::setLog([this](const std::string& line) {
            std::lock_guard g(logMutex_);
            lines_.push_back(line);
        });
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
                // With renewed set to "t2", the next token call returns "t2"; left alone, the
                // client gets "t1" again.
                token = renewed;
            },
            drive.base());
    }

    std::string app() const { return drive.appFolderId(); }
    // The account's bin folder, or "" while there is none.
    std::string binId() {
        auto bin = drive.childNamed(app(), ".Tarrow Bin");
        return bin ? bin->id : "";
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
    // Stays below the drive: members are built in declaration order, and makeApi() reads
    // drive.base() while this one is built.
    OneDriveAPI api;

private:
    std::filesystem::path dir_;
    std::mutex logMutex_;
    std::vector<std::string> lines_;
};

}  // namespace tarrow::testing
