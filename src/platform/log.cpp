#include "platform/log.hpp"

#include <cstdio>
#include <unistd.h>
#include "platform/files.hpp"
#include "platform/mutex.hpp"

namespace tarrow::platform {

namespace {
bool isConversion(char c) {
    switch (c) {
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'c':
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        case 's': case '@': case 'p': case 'S': case 'C':
            return true;
        default:
            return false;
    }
}

bool isIntegerConversion(char c) {
    return c == 'd' || c == 'i' || c == 'u' || c == 'o' || c == 'x' || c == 'X' || c == 'c' || c == 'p';
}
bool isFloatConversion(char c) {
    return c == 'f' || c == 'F' || c == 'e' || c == 'E' || c == 'g' || c == 'G' || c == 'a' || c == 'A';
}

// Does the privacy modifier "{public}", "{private}", "{public, name}" ... ask for public?
int privacy(const std::string& modifier) {
    std::size_t pos = 0;
    while (pos <= modifier.size()) {
        auto comma = modifier.find(',', pos);
        std::string word = modifier.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        auto b = word.find_first_not_of(' ');
        auto e = word.find_last_not_of(' ');
        word = b == std::string::npos ? "" : word.substr(b, e - b + 1);
        if (word == "public") return 1;
        if (word == "private" || word == "sensitive") return -1;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return 0;
}

std::string formatted(const std::string& flags, const char* conversion, auto value) {
    std::string f = "%" + flags + conversion;
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, f.c_str(), value);
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), f.c_str(), value);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

std::string numberText(const LogArg& arg) {
    if (auto* i = std::get_if<long long>(&arg)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&arg)) return formatted("", "g", *d);
    return std::get<std::string>(arg);
}

std::string renderOne(char conv, const std::string& flags, int priv, const LogArg& arg) {
    bool scalar = isIntegerConversion(conv) || isFloatConversion(conv);
    // Scalars are shown unless marked private; strings and objects only when public.
    bool shown = scalar ? priv >= 0 : priv > 0;
    if (!shown) return "<private>";
    if (conv == 's' || conv == '@' || conv == 'S') {
        std::string text = numberText(arg);
        if (flags.empty()) return text;
        return formatted(flags, "s", text.c_str());
    }
    if (isIntegerConversion(conv)) {
        long long v;
        if (auto* i = std::get_if<long long>(&arg)) v = *i;
        else if (auto* d = std::get_if<double>(&arg)) v = static_cast<long long>(*d);
        else return std::get<std::string>(arg);
        if (conv == 'c') return formatted(flags, "c", static_cast<int>(v));
        if (conv == 'p') return formatted("", "llx", v);
        char c[4] = {'l', 'l', conv, 0};
        return formatted(flags, c, v);
    }
    double v;
    if (auto* d = std::get_if<double>(&arg)) v = *d;
    else if (auto* i = std::get_if<long long>(&arg)) v = static_cast<double>(*i);
    else return std::get<std::string>(arg);
    char c[2] = {conv, 0};
    return formatted(flags, c, v);
}
}  // namespace

std::string renderLogFormat(const std::string& format, const std::vector<LogArg>& args) {
    std::string out;
    out.reserve(format.size() + 32);
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out.push_back(format[i]);
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::string modifier;
        if (j < format.size() && format[j] == '{') {
            auto close = format.find('}', j);
            if (close == std::string::npos) {
                out.append(format, i, std::string::npos);
                break;
            }
            modifier = format.substr(j + 1, close - j - 1);
            j = close + 1;
        }
        std::string flags;
        while (j < format.size() && std::string_view("-+ #0'").find(format[j]) != std::string_view::npos)
            flags.push_back(format[j++]);
        while (j < format.size() && ((format[j] >= '0' && format[j] <= '9') || format[j] == '.'))
            flags.push_back(format[j++]);
        while (j < format.size() && std::string_view("hlqLzjt").find(format[j]) != std::string_view::npos) ++j;
        if (j >= format.size() || !isConversion(format[j]) || next >= args.size()) {
            // Not a conversion we know, or no argument for it: shown as written.
            std::size_t end = j < format.size() ? j + 1 : j;
            out.append(format, i, end - i);
            i = end - 1;
            continue;
        }
        out += renderOne(format[j], flags, privacy(modifier), args[next++]);
        i = j;
    }
    return out;
}

void CapturingSink::write(const LogLine& line) {
    MutexLock g(mutex_);
    lines_.push_back(line);
}

std::vector<LogLine> CapturingSink::lines() {
    MutexLock g(mutex_);
    return lines_;
}

std::vector<std::string> CapturingSink::messages() {
    MutexLock g(mutex_);
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (auto& l : lines_) out.push_back(l.message);
    return out;
}

void CapturingSink::clear() {
    MutexLock g(mutex_);
    lines_.clear();
}

namespace {
class StderrSink final : public LogSink {
public:
    void write(const LogLine& line) override {
        std::string text = "[" + line.subsystem + ":" + line.category + "] ";
        if (line.level == LogLevel::error) text += "error: ";
        text += line.message;
        text += '\n';
        // One write per line so lines of concurrent tasks do not interleave;
        // standard error has nowhere to report its own failure.
        (void)files::writeAll(STDERR_FILENO, text);
    }
};

Mutex g_sinkMutex;
std::shared_ptr<LogSink>& sinkSlot() REQUIRES(g_sinkMutex) {
    static auto* slot = new std::shared_ptr<LogSink>(std::make_shared<StderrSink>());
    return *slot;
}

std::shared_ptr<LogSink> currentSink() {
    MutexLock g(g_sinkMutex);
    return sinkSlot();
}
}  // namespace

void setLogSink(std::shared_ptr<LogSink> sink) {
    MutexLock g(g_sinkMutex);
    sinkSlot() = sink ? std::move(sink) : std::make_shared<StderrSink>();
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::notice(const std::string& format, std::vector<LogArg> args) const {
    emit(LogLevel::notice, format, std::move(args));
}

void Logger::error(const std::string& format, std::vector<LogArg> args) const {
    emit(LogLevel::error, format, std::move(args));
}

void Logger::emit(LogLevel level, const std::string& format, std::vector<LogArg> args) const {
    LogLine line{subsystem_, category_, level, renderLogFormat(format, args)};
    currentSink()->write(line);
}

}  // namespace tarrow::platform
