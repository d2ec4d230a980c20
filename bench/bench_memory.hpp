#pragma once
// What the benchmarks read of this process's memory, and how they print a
// figure beside its goal.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tarrow::bench {

inline std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Peak resident memory since the last resetPeak.
inline std::size_t peakResident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline void goal(const char* what, double figure, const char* unit, double limit) {
    std::printf("%-52s %9.3f %-3s goal < %g %s  %s\n", what, figure, unit, limit, unit,
                figure < limit ? "ok" : "MISSED");
}

inline void goalAtLeast(const char* what, double figure, const char* unit, double floor) {
    std::printf("%-52s %9.3f %-3s goal >= %g %s  %s\n", what, figure, unit, floor, unit,
                figure >= floor ? "ok" : "MISSED");
}

}  // namespace tarrow::bench
