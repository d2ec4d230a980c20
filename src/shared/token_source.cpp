#include "shared/token_source.hpp"

#include <map>
#include <mutex>
#include <optional>

#include "platform/clock.hpp"
#include "platform/notify.hpp"
#include "platform/tasks.hpp"
#include "shared/shared_group.hpp"
#include "shared/storage_failure.hpp"
#include "platform/mutex.hpp"

namespace tarrow {

namespace {

constexpr int kPolls = 40;
constexpr double kPollInterval = 0.25;
constexpr double kFreshMargin = 60;

struct Registry {
    // Leaf lock; taken inside the runtime-table lock, never around it. That
    // lock belongs to the extension, so no annotation here can name the order.
    platform::Mutex lock;
    std::map<std::string, std::shared_ptr<TokenSource>> sources GUARDED_BY(lock);
};

Registry& registry() {
    static auto* r = new Registry();  // process-wide, never torn down
    return *r;
}

}  // namespace

std::shared_ptr<TokenSource> TokenSource::forKey(const std::string& key) {
    auto& r = registry();
    platform::MutexLock g(r.lock);
    auto& slot = r.sources[key];
    if (!slot) slot = std::make_shared<TokenSource>(key);
    return slot;
}

std::string TokenSource::renew(bool force) {
    std::optional<std::string> first;
    if (auto t = SharedGroup::readToken(key_)) first = t->access;

    platform::notify::post(SharedGroup::kRenewTokenPrefix + key_);

    for (int poll = 0; poll < kPolls; ++poll) {
        platform::sleepFor(kPollInterval);
        auto token = SharedGroup::readToken(key_);
        if (token && token->expires - platform::clock().now() > kFreshMargin &&
            (!force || !first || token->access != *first))
            return token->access;
    }
    if (!force) {
        auto token = SharedGroup::readToken(key_);
        if (token && token->expires > platform::clock().now()) return token->access;
    }
    throw StorageFailure(StorageFailure::Kind::unauthorized, 401, "noFreshToken");
}

}  // namespace tarrow
