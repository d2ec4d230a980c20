#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/fileprovider/system.hpp"
#include "support/platform/fileprovider/fake_extension.hpp"
#include "support/platform/temp_folder.hpp"

namespace tarrow::fptest {

// A folder "D" holding "f.txt", and "g.txt" at the top.
inline void populate(FakeExtension& e) {
    e.addFolder("d", fp::kRootContainerItemIdentifier, "D");
    e.addFile("f", "d", "f.txt", "old");
    e.addFile("g", fp::kRootContainerItemIdentifier, "g.txt", "g");
}

// A system over a fresh FakeExtension in a folder of its own. Violations are
// collected instead of aborting, so a test can expect them.
class SystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        options.folder = folder;
        options.alignment = 8;
        options.completionTimeout = 5;
        options.onViolation = [this](const std::string& m) {
            std::lock_guard g(mutex);
            seen.push_back(m);
        };
    }
    void TearDown() override { system.reset(); }

    // Starts the system; `populate` fills the tree before the first enumeration.
    void start(const std::function<void(FakeExtension&)>& populate = {}) {
        system = std::make_unique<fp::System>(fp::Domain{"dom", "Dom"}, options,
                                              [&](const fp::Domain& d, std::shared_ptr<fp::Manager> m) {
                                                  ext = std::make_shared<FakeExtension>(d, m);
                                                  if (populate) populate(*ext);
                                                  return ext;
                                              });
        system->waitIdle();
    }

    std::vector<std::string> violations() {
        std::lock_guard g(mutex);
        return seen;
    }
    std::vector<std::string> takeViolations() {
        std::lock_guard g(mutex);
        auto out = seen;
        seen.clear();
        return out;
    }

    testing::TempFolder made{"fp-system"};
    const std::string folder = made.path;
    fp::SystemOptions options;
    std::shared_ptr<FakeExtension> ext;
    std::unique_ptr<fp::System> system;
    std::mutex mutex;
    std::vector<std::string> seen;
};

}  // namespace tarrow::fptest
