// Work the extension starts on its own (preview sweeps, address warming,
// fetch-ahead planning): counted, stopped with the extension, and waited for
// by a host that ends its process next.
#include <system_error>

#include "extension/core/extension.hpp"
#include "platform/tasks.hpp"

namespace tarrow {

void FileProviderExtension::spawnBackground(std::function<void()> work) {
    auto b = background;
    {
        platform::MutexLock g(b->lock);
        if (b->stop.stop_requested()) return;
        ++b->running;
    }
    // Counts the work out when its closure goes, however the task ends.
    struct Done {
        explicit Done(std::shared_ptr<Background> background) : b(std::move(background)) {}
        Done(const Done&) = delete;
        Done& operator=(const Done&) = delete;
        ~Done() {
            platform::MutexLock g(b->lock);
            if (--b->running == 0) b->idle.notify_all();
        }
        std::shared_ptr<Background> b;
    };
    auto done = std::make_shared<Done>(b);
    try {
        platform::spawn([done, work = std::move(work)] {
            platform::StopScope scope(done->b->stop.get_token());
            work();
        });
    } catch (const std::system_error& e) {
        // Best effort: the request that asked for it has its answer all the
        // same, and the work is counted out with its closure.
        driveLog().error("background work not started: %{public}s", {std::string(e.what())});
    }
}

void FileProviderExtension::endBackground() {
    platform::UniqueLock g(background->lock);
    background->stop.request_stop();
    background->idle.wait(g.native(), [&]() REQUIRES(background->lock) { return background->running == 0; });
}

}  // namespace tarrow
