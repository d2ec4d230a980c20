#pragma once
// Tasks a test starts. When the test ends, however it ends (an ASSERT returns
// at once), every one is cancelled and waited for, so none outlives what it
// uses: declare it after everything its tasks use.
#include <functional>
#include <utility>
#include <vector>

#include "platform/tasks.hpp"

namespace tarrow::testing {

class StartedTasks {
public:
    StartedTasks() = default;
    StartedTasks(const StartedTasks&) = delete;
    StartedTasks& operator=(const StartedTasks&) = delete;
    ~StartedTasks() {
        for (auto& cancel : cancels_) cancel();
        for (auto& wait : waits_) wait();
    }

    template <class F>
    auto spawn(F&& fn) {
        auto task = platform::spawn(std::forward<F>(fn));
        cancels_.push_back([task] { task.cancel(); });
        waits_.push_back([task] { task.wait(); });
        return task;
    }

private:
    std::vector<std::function<void()>> cancels_, waits_;
};

}  // namespace tarrow::testing
