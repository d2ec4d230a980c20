#include "extension/core/ahead_feeder.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "platform/tasks.hpp"

namespace tarrow {

std::string AheadFeeder::Job::key() const {
    if (!range) return id;
    return id + "#" + std::to_string(range->location) + "+" + std::to_string(range->length);
}

AheadFeeder::AheadFeeder() : state_(std::make_shared<State>()) {}

AheadFeeder::~AheadFeeder() { state_->stop.request_stop(); }

AheadFeeder::Start AheadFeeder::startLocked(State& s, Job job, platform::Date now) {
    s.outstanding[job.key()] = now;
    return Start{std::move(job), s.ask};
}

std::vector<AheadFeeder::Start> AheadFeeder::pumpLocked(State& s) {
    const auto now = platform::clock().now();
    std::erase_if(s.outstanding, [&](const auto& entry) { return !(now - entry.second < kLifetime); });
    std::vector<Start> starts;
    while (s.outstanding.size() < kOutstandingLimit && s.people == 0 && !s.pending.empty()) {
        Job job = std::move(s.pending.front());
        s.pending.pop_front();
        starts.push_back(startLocked(s, std::move(job), now));
    }
    return starts;
}

AheadFeeder::Done AheadFeeder::jobDone(std::weak_ptr<State> weak, std::string key) {
    return [weak = std::move(weak), key = std::move(key)](std::optional<platform::fileprovider::Error> error) {
        if (!error) return;  // the fetch itself reports its end
        // The completion may come on any thread, even inside the ask: it goes
        // back to the feeder through a task of its own.
        try {
            platform::spawn([weak, key] {
                auto s = weak.lock();
                if (!s) return;
                forget(*s, key);
                pumpState(s);
            });
        } catch (const std::system_error&) {
            // No task to pump from: the slot is freed here and the next job
            // starts at the next pump.
            if (auto s = weak.lock()) forget(*s, key);
        }
    };
}

void AheadFeeder::forget(State& s, const std::string& key) {
    platform::MutexLock g(s.lock);
    s.outstanding.erase(key);
}

void AheadFeeder::launch(const std::shared_ptr<State>& state, std::vector<Start> starts) {
    for (auto& start : starts) {
        if (!start.ask) continue;
        auto key = start.job.key();
        try {
            start.ask(start.job.id, start.job.range, jobDone(state, key));
        } catch (...) {
            forget(*state, key);  // a request that could not be made has failed
        }
    }
    if (!starts.empty()) watch(state);
}

void AheadFeeder::watch(const std::shared_ptr<State>& state) {
    {
        platform::MutexLock g(state->lock);
        state->watchdogs.push_back(platform::clock().monotonic() + kWatchdog);
        if (state->watching) return;
        state->watching = true;
    }
    std::weak_ptr<State> weak = state;
    auto watchdog = [weak, stop = state->stop.get_token()] {
        for (;;) {
            double due;
            {
                auto s = weak.lock();
                if (!s) return;
                platform::MutexLock g(s->lock);
                if (s->watchdogs.empty()) {
                    s->watching = false;
                    return;
                }
                due = s->watchdogs.front();
            }
            // Only the feeder's end wakes it early, and a feeder that is
            // going has nothing left to start.
            if (!platform::clock().sleepUntil(due, stop)) return;
            auto s = weak.lock();
            if (!s) return;
            {
                platform::MutexLock g(s->lock);
                const double now = platform::clock().monotonic();
                while (!s->watchdogs.empty() && s->watchdogs.front() <= now) s->watchdogs.pop_front();
            }
            pumpState(s);
        }
    };
    try {
        platform::spawn(std::move(watchdog));
    } catch (const std::system_error&) {
        // The due pumps stay queued for the watchdog the next start makes;
        // until then the feeder pumps when a fetch ends or jobs come.
        platform::MutexLock g(state->lock);
        state->watching = false;
    }
}

void AheadFeeder::pumpState(const std::shared_ptr<State>& state) {
    std::vector<Start> starts;
    {
        platform::MutexLock g(state->lock);
        starts = pumpLocked(*state);
    }
    launch(state, std::move(starts));
}

void AheadFeeder::pump() { pumpState(state_); }

void AheadFeeder::add(const std::vector<Job>& jobs, Ask ask) {
    std::vector<Start> starts;
    {
        auto& s = *state_;
        platform::MutexLock g(s.lock);
        s.ask = std::move(ask);
        std::set<std::string> known;
        for (const auto& job : s.pending) known.insert(job.key());
        for (const auto& entry : s.outstanding) known.insert(entry.first);
        for (const auto& job : jobs)
            if (!known.count(job.key())) s.pending.push_back(job);
        starts = pumpLocked(s);
    }
    launch(state_, std::move(starts));
}

void AheadFeeder::finished(const std::optional<std::string>& key) {
    std::vector<Start> starts;
    {
        auto& s = *state_;
        platform::MutexLock g(s.lock);
        if (key) s.outstanding.erase(*key);
        else s.people = std::max(s.people - 1, 0);
        starts = pumpLocked(s);
    }
    launch(state_, std::move(starts));
}

void AheadFeeder::raisePeople() {
    platform::MutexLock g(state_->lock);
    ++state_->people;
}

void AheadFeeder::startNow(const std::string& id) {
    std::vector<Start> starts;
    {
        auto& s = *state_;
        platform::MutexLock g(s.lock);
        const auto now = platform::clock().now();
        std::deque<Job> keep;
        for (auto& job : s.pending) {
            if (job.id == id) starts.push_back(startLocked(s, std::move(job), now));
            else keep.push_back(std::move(job));
        }
        s.pending = std::move(keep);
    }
    launch(state_, std::move(starts));
}

std::vector<AheadFeeder::Job> AheadFeeder::pending() const {
    platform::MutexLock g(state_->lock);
    return {state_->pending.begin(), state_->pending.end()};
}

std::map<std::string, platform::Date> AheadFeeder::outstanding() const {
    platform::MutexLock g(state_->lock);
    return state_->outstanding;
}

int AheadFeeder::people() const {
    platform::MutexLock g(state_->lock);
    return state_->people;
}

}  // namespace tarrow
