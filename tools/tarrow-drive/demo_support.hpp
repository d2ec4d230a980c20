#pragma once
// Output, timing and bookkeeping shared by the parts of `tarrow-drive demo`.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/mutex.hpp"
#include "shared/records.hpp"
#include "shared/shared_group.hpp"
#include "shared/storage_failure.hpp"
#include "shared/storage_provider.hpp"

namespace tarrow::drive {

class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_;
};

// "512 B", "1.5 KiB", "20.0 MiB".
std::string humanBytes(std::int64_t bytes);
// "1 item", "3 items".
std::string count(std::size_t n, const std::string& word, const std::string& words = "");
// "12 ms", "1.25 s".
std::string duration(double seconds);
// "20.0 MiB in 85 ms, 235 MiB/s".
std::string rate(std::int64_t bytes, double seconds);
// "  <label> <detail> (<time>)"
void line(const std::string& label, const std::string& detail, const Stopwatch& since);

// Counts steps and failures; every step prints one line.
class Counter {
public:
    // Runs fn (returning the detail text) as one timed step. A thrown error is
    // printed as the step's failure; the answer says whether it worked.
    template <class F>
    bool step(const std::string& label, F&& fn) {
        Stopwatch t;
        try {
            std::string detail = fn();
            line(label, detail, t);
            passed();
            return true;
        } catch (const StorageFailure& f) {
            fail(label, f.description());
        } catch (const std::exception& e) {
            fail(label, e.what());
        }
        return false;
    }
    void check(bool ok, const std::string& what);
    void fail(const std::string& label, const std::string& why);
    // A service answered 401; called on any store thread.
    void refused(const std::string& key);
    // Prints the summary; the exit status of the demo.
    int finish(double seconds);

private:
    void passed();

    platform::Mutex mutex_;
    int steps_ GUARDED_BY(mutex_) = 0;
    int failures_ GUARDED_BY(mutex_) = 0;
    std::set<std::string> refusedKeys_ GUARDED_BY(mutex_);
};

// One account as the demo ran it.
struct DemoAccount {
    std::string key;
    std::string label;
    std::shared_ptr<StorageProvider> store;
    std::string root;
    // Every folder of the account's own tree with its complete listing.
    std::vector<std::pair<std::string, std::vector<RemoteItem>>> tree;
};

// Feeds every account's listings into one drive index kept in `indexFile`
// and prints the merged tree it shows.
void showMergedTree(const std::string& indexFile, const std::vector<SharedGroup::Account>& accounts,
                    const std::vector<DemoAccount>& runs, Counter& counter);

}  // namespace tarrow::drive
