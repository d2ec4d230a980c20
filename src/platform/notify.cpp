#include "platform/notify.hpp"

#include <cstdio>
#include "platform/mutex.hpp"

namespace tarrow::platform::notify {

void RecordingNotifier::post(const std::string& name) {
    MutexLock g(mutex_);
    posts_.push_back(name);
}

std::vector<std::string> RecordingNotifier::posts() {
    MutexLock g(mutex_);
    return posts_;
}

std::size_t RecordingNotifier::count(const std::string& name) {
    MutexLock g(mutex_);
    std::size_t n = 0;
    for (auto& p : posts_)
        if (p == name) ++n;
    return n;
}

void RecordingNotifier::clear() {
    MutexLock g(mutex_);
    posts_.clear();
}

namespace {
// No host application listens on Linux: a post leaves a debug line.
class DebugNotifier final : public Notifier {
public:
    void post(const std::string& name) override { std::fprintf(stderr, "[notify] %s\n", name.c_str()); }
};

Mutex g_mutex;
std::shared_ptr<Notifier>& slot() REQUIRES(g_mutex) {
    static auto* s = new std::shared_ptr<Notifier>(std::make_shared<DebugNotifier>());
    return *s;
}
}  // namespace

void post(const std::string& name) {
    std::shared_ptr<Notifier> n;
    {
        MutexLock g(g_mutex);
        n = slot();
    }
    n->post(name);
}

void setNotifier(std::shared_ptr<Notifier> n) {
    MutexLock g(g_mutex);
    slot() = n ? std::move(n) : std::make_shared<DebugNotifier>();
}

}  // namespace tarrow::platform::notify
