#pragma once
// Logger with the system's own format strings: "%{public}s", "%{public}ld",
// "%ld", "%{public}@", "%s" ... Arguments not marked public render as
// "<private>" unless they are integers given to a plain "%ld"/"%d".
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>
#include "platform/mutex.hpp"

namespace tarrow::platform {

enum class LogLevel { notice, error };

using LogArg = std::variant<std::string, long long, double>;

struct LogLine {
    std::string subsystem;
    std::string category;
    LogLevel level;
    std::string message;
};

// Renders a format string with its arguments as the unified log would show them.
std::string renderLogFormat(const std::string& format, const std::vector<LogArg>& args);

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogLine& line) = 0;
};

// Records every line (tests).
class CapturingSink : public LogSink {
public:
    void write(const LogLine& line) override;
    std::vector<LogLine> lines();
    std::vector<std::string> messages();
    void clear();

private:
    Mutex mutex_;
    std::vector<LogLine> lines_ GUARDED_BY(mutex_);
};

// Replaces the process sink; nullptr restores standard error.
void setLogSink(std::shared_ptr<LogSink> sink);

class Logger {
public:
    Logger(std::string subsystem, std::string category);
    void notice(const std::string& format, std::vector<LogArg> args = {}) const;
    void error(const std::string& format, std::vector<LogArg> args = {}) const;

private:
    void emit(LogLevel level, const std::string& format, std::vector<LogArg> args) const;
    std::string subsystem_;
    std::string category_;
};

}  // namespace tarrow::platform
