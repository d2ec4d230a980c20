#include "demo_support.hpp"

#include <cmath>

namespace tarrow::drive {

std::string humanBytes(std::int64_t bytes) {
    static const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    int unit = -1;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
    return buf;
}

std::string count(std::size_t n, const std::string& word, const std::string& words) {
    return std::to_string(n) + " " + (n == 1 ? word : words.empty() ? word + "s" : words);
}

std::string duration(double seconds) {
    char buf[32];
    if (seconds < 1) std::snprintf(buf, sizeof buf, "%.0f ms", seconds * 1000);
    else std::snprintf(buf, sizeof buf, "%.2f s", seconds);
    return buf;
}

std::string rate(std::int64_t bytes, double seconds) {
    std::string out = humanBytes(bytes) + " in " + duration(seconds);
    if (seconds > 0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, ", %.0f MiB/s", static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds);
        out += buf;
    }
    return out;
}

void line(const std::string& label, const std::string& detail, const Stopwatch& since) {
    std::printf("  %-14s %s (%s)\n", label.c_str(), detail.c_str(), duration(since.seconds()).c_str());
    std::fflush(stdout);
}

void Counter::passed() {
    platform::MutexLock lock(mutex_);
    ++steps_;
}

void Counter::check(bool ok, const std::string& what) {
    if (ok) passed();
    else fail("check", what + ": no");
}

void Counter::fail(const std::string& label, const std::string& why) {
    {
        platform::MutexLock lock(mutex_);
        ++steps_;
        ++failures_;
    }
    std::printf("  %-14s FAILED: %s\n", label.c_str(), why.c_str());
    std::fflush(stdout);
}

void Counter::refused(const std::string& key) {
    platform::MutexLock lock(mutex_);
    refusedKeys_.insert(key);
}

int Counter::finish(double seconds) {
    platform::MutexLock lock(mutex_);
    for (const auto& key : refusedKeys_)
        std::printf("%s: the service refused the token (no host application runs to renew it)\n", key.c_str());
    if (failures_ == 0) {
        std::printf("\ndemo finished in %s: %d steps, all worked\n", duration(seconds).c_str(), steps_);
        return 0;
    }
    std::printf("\ndemo FAILED in %s: %d of %d steps failed\n", duration(seconds).c_str(), failures_, steps_);
    return 1;
}

}  // namespace tarrow::drive
