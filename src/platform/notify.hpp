#pragma once
// Posting of named notifications to the host application (no object, no user
// information, delivered at once).
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "platform/mutex.hpp"

namespace tarrow::platform::notify {

class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void post(const std::string& name) = 0;
};

// Records every post (tests).
class RecordingNotifier : public Notifier {
public:
    void post(const std::string& name) override;
    std::vector<std::string> posts();
    std::size_t count(const std::string& name);
    void clear();

private:
    Mutex mutex_;
    std::vector<std::string> posts_ GUARDED_BY(mutex_);
};

void post(const std::string& name);
// Replaces the process notifier; nullptr restores the default (a debug line).
void setNotifier(std::shared_ptr<Notifier> n);

}  // namespace tarrow::platform::notify
