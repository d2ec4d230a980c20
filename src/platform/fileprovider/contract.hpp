#pragma once
// Contract checks of the system stand-in: every answer the extension owes is
// taken through a Reply, which notices a completion called twice, never, or
// after the system stopped waiting.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/mutex.hpp"
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fileprovider/progress.hpp"

namespace tarrow::platform::fileprovider {

// Thrown to the caller of a System action when the extension broke a contract.
struct ContractViolation : std::logic_error {
    using std::logic_error::logic_error;
};

// When the system stops waiting for an answer to what it asked at `asked`.
inline std::chrono::steady_clock::time_point deadlineFrom(std::chrono::steady_clock::time_point asked,
                                                         double timeoutSeconds) {
    return asked + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(timeoutSeconds));
}

// Collects violations and reports each one as it happens.
class Contract {
public:
    using Reporter = std::function<void(const std::string&)>;
    // No reporter: the message goes to standard error and the process aborts.
    explicit Contract(Reporter reporter) : reporter_(std::move(reporter)) {}
    // Records and reports; returns the exception for the caller to throw.
    ContractViolation violation(const std::string& message);
    std::vector<std::string> violations() const;

private:
    Reporter reporter_;
    mutable Mutex mutex_;
    std::vector<std::string> violations_ GUARDED_BY(mutex_);
};

template <class... Args>
class Reply : public std::enable_shared_from_this<Reply<Args...>> {
public:
    Reply(std::shared_ptr<Contract> contract, std::string call)
        : contract_(std::move(contract)), call_(std::move(call)) {}

    const std::string& call() const { return call_; }

    // The completion handler to pass to the extension.
    std::function<void(Args...)> handler() {
        auto self = this->shared_from_this();
        return [self](Args... args) { self->receive(std::move(args)...); };
    }

    // Waits for the answer; a completion that does not come in time is a
    // violation. The time counts from the question: an answer given on the
    // asking thread is there before the wait begins, and may have come late.
    std::tuple<Args...> wait(double timeoutSeconds) {
        UniqueLock lock(mutex_);
        auto deadline = deadlineFrom(asked_, timeoutSeconds);
        if (!cv_.wait_until(lock.native(), deadline, [&]() REQUIRES(mutex_) { return value_.has_value(); })) {
            abandoned_ = true;
            lock.unlock();
            throw contract_->violation(call_ + ": completion handler never called");
        }
        if (receivedAt_ > deadline) {
            lock.unlock();
            throw contract_->violation(call_ + ": completion handler called after the system stopped waiting");
        }
        return *value_;
    }

    bool answered() const {
        MutexLock g(mutex_);
        return value_.has_value();
    }
    // Place of the first call in the process-wide order of events; 0 before it.
    std::uint64_t answeredAt() const {
        MutexLock g(mutex_);
        return order_;
    }

private:
    void receive(Args... args) {
        std::uint64_t order = nextEventOrder();
        UniqueLock lock(mutex_);
        if (++calls_ > 1 || abandoned_) {
            bool twice = calls_ > 1;
            lock.unlock();
            contract_->violation(call_ + (twice ? ": completion handler called more than once"
                                                : ": completion handler called after the system stopped waiting"));
            return;
        }
        value_.emplace(std::move(args)...);
        order_ = order;
        receivedAt_ = std::chrono::steady_clock::now();
        // Notify after unlocking: a waiter woken inside the critical section
        // would only block on the mutex this thread still holds. The handler
        // keeps the reply alive until it returns.
        lock.unlock();
        cv_.notify_all();
    }

    std::shared_ptr<Contract> contract_;
    std::string call_;
    mutable Mutex mutex_;
    std::condition_variable cv_;
    std::optional<std::tuple<Args...>> value_ GUARDED_BY(mutex_);
    int calls_ GUARDED_BY(mutex_) = 0;
    bool abandoned_ GUARDED_BY(mutex_) = false;
    std::uint64_t order_ GUARDED_BY(mutex_) = 0;
    std::chrono::steady_clock::time_point asked_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point receivedAt_ GUARDED_BY(mutex_);
};

template <class... Args>
std::shared_ptr<Reply<Args...>> makeReply(std::shared_ptr<Contract> contract, std::string call) {
    return std::make_shared<Reply<Args...>>(std::move(contract), std::move(call));
}

}  // namespace tarrow::platform::fileprovider
