#pragma once
// The queue between fetch-ahead planning and the system's download requests:
// at most two requests outstanding, none started while a person's own fetch
// runs, first in first out, each forgotten 15 s after its start.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/mutex.hpp"
#include "platform/fileprovider/errors.hpp"
#include "platform/fileprovider/types.hpp"

namespace tarrow {

class AheadFeeder {
public:
    static constexpr std::size_t kOutstandingLimit = 2;
    static constexpr double kLifetime = 15;  // seconds an outstanding request is waited for
    static constexpr double kWatchdog = 16;  // seconds from a start to the pump that follows it

    struct Job {
        std::string id;
        std::optional<platform::fileprovider::Range> range;  // none: the whole file
        // The id, or id "#" location "+" length for a range.
        std::string key() const;
        friend bool operator==(const Job&, const Job&) = default;
    };
    using Done = std::function<void(std::optional<platform::fileprovider::Error>)>;
    // Asks the system for one download; returns at once and calls the
    // completion later on any thread.
    using Ask = std::function<void(const std::string& id, std::optional<platform::fileprovider::Range> range, Done)>;

    AheadFeeder();
    // Wakes the watchdogs, which then find no feeder and end.
    ~AheadFeeder();
    AheadFeeder(const AheadFeeder&) = delete;
    AheadFeeder& operator=(const AheadFeeder&) = delete;

    // Replaces the ask closure, queues the jobs not yet pending or outstanding, pumps.
    void add(const std::vector<Job>& jobs, Ask ask);
    // A fetch ended: with a key its outstanding entry goes, without one a
    // person's fetch is over. Then pumps.
    void finished(const std::optional<std::string>& key);
    // A person's fetch starts; nothing starts from the queue until it is finished.
    void raisePeople();
    // Starts every pending job of the item now, past the limit and the people count.
    void startNow(const std::string& id);
    // Drops outstanding entries 15 s old or older and starts jobs while the rules allow.
    void pump();

    // What the feeder holds now (tests and diagnostics).
    std::vector<Job> pending() const;
    std::map<std::string, platform::Date> outstanding() const;
    int people() const;

private:
    struct Start {
        Job job;
        Ask ask;
    };
    struct State {
        // Guards the fields below; leaf lock. The ask closure is called after it is released.
        mutable platform::Mutex lock;
        std::deque<Job> pending GUARDED_BY(lock);
        std::map<std::string, platform::Date> outstanding GUARDED_BY(lock);
        // When the pumps that follow starts are due (continuous clock), oldest
        // first; starts launched together share one. One task sleeps towards
        // them all: a thread asleep per start would hold thousands while a
        // large folder is fetched ahead.
        std::deque<double> watchdogs GUARDED_BY(lock);
        bool watching GUARDED_BY(lock) = false;  // that task is running
        int people GUARDED_BY(lock) = 0;
        Ask ask GUARDED_BY(lock);
        std::stop_source stop;  // the feeder's end, seen by its watchdogs
    };

    static std::vector<Start> pumpLocked(State& s) REQUIRES(s.lock);
    static Start startLocked(State& s, Job job, platform::Date now) REQUIRES(s.lock);
    // Calls the ask closure of each start (outside the lock).
    static void launch(const std::shared_ptr<State>& state, std::vector<Start> starts);
    // The completion handed to ask: a failed request frees its slot and pumps.
    static Done jobDone(std::weak_ptr<State> weak, std::string key);
    static void forget(State& s, const std::string& key);
    // Queues a pump kWatchdog from now, starting the watchdog task when none
    // runs; never throws.
    static void watch(const std::shared_ptr<State>& state);
    static void pumpState(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace tarrow
