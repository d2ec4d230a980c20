#pragma once
// A private container folder, a recording notifier and a fake clock per test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/notify.hpp"
#include "shared/activity_feed.hpp"
#include "shared/shared_group.hpp"

namespace tarrow::testing_support {

class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "shared-test-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        ASSERT_NE(made, nullptr);
        dir = made;
        SharedGroup::setContainerOverride(dir);
        notifier = std::make_shared<platform::notify::RecordingNotifier>();
        platform::notify::setNotifier(notifier);
    }
    void TearDown() override {
        // The activity feed writes on a thread of its own: what it has
        // pending lands before the folder goes.
        (void)ActivityFeed::load();
        platform::notify::setNotifier(nullptr);
        SharedGroup::setContainerOverride(std::nullopt);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const {
        ASSERT_TRUE(platform::files::atomicWrite(path(name), bytes));
    }
    std::string read(const std::string& name) const {
        return platform::files::readFile(path(name)).value_or("<missing>");
    }
    platform::json::Json readJson(const std::string& name) const {
        auto doc = platform::json::parse(read(name));
        return doc ? *doc : platform::json::Json("<not json>");
    }
    bool exists(const std::string& name) const { return platform::files::exists(path(name)); }
    // Same-size bytes written into the same file, its times then put back: a
    // change that the file's identity (device, inode, size, mtime) does not show.
    void rewriteUnseen(const std::string& name, const std::string& bytes) const {
        struct stat st {};
        ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
        ASSERT_EQ(static_cast<std::size_t>(st.st_size), bytes.size());
        {
            std::ofstream out(path(name), std::ios::in | std::ios::out | std::ios::binary);
            out << bytes;
        }
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
    }

    std::string dir;
    std::shared_ptr<platform::notify::RecordingNotifier> notifier;
};

}  // namespace tarrow::testing_support
