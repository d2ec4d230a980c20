#pragma once
// Splits standard input into lines. A line longer than the cap is never held:
// while its bytes pass, only what an error reply needs is taken from them.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/top_level_scan.hpp"

namespace tarrow::mcp {

// The longest input line the bridge takes, line ending excluded.
constexpr std::size_t kMaxLineBytes = std::size_t(32) << 20;

// What is known of a line over the cap.
struct OversizedLine {
    std::size_t bytes = 0;
    // The compact JSON of its "id" when the line is a request (an object with
    // "id" and "method" at its top level).
    std::optional<std::string> requestID;
};

class LineReader {
public:
    explicit LineReader(std::size_t maxLine = kMaxLineBytes) : max_(maxLine) {}

    // Calls onLine(std::string& raw, bool endedByLineFeed) for each complete line
    // (the caller may take the string) and onOversized(const OversizedLine&) for
    // each line over the cap.
    template <class OnLine, class OnOversized>
    void feed(std::string_view bytes, OnLine&& onLine, OnOversized&& onOversized) {
        while (!bytes.empty()) {
            auto nl = bytes.find('\n');
            std::string_view part = bytes.substr(0, nl);
            append(part);
            if (nl == std::string_view::npos) return;
            bytes.remove_prefix(nl + 1);
            end(true, onLine, onOversized);
        }
    }

    // End of input: a last line without its line feed.
    template <class OnLine, class OnOversized>
    void finish(OnLine&& onLine, OnOversized&& onOversized) {
        if (!line_.empty() || over_) end(false, onLine, onOversized);
    }

private:
    void append(std::string_view part);
    OversizedLine takeOversized();

    template <class OnLine, class OnOversized>
    void end(bool lineFeed, OnLine& onLine, OnOversized& onOversized) {
        if (over_) {
            onOversized(takeOversized());
            return;
        }
        std::string line = std::move(line_);
        line_ = std::string();
        onLine(line, lineFeed);
    }

    std::size_t max_;
    std::string line_;
    bool over_ = false;
    std::size_t overBytes_ = 0;
    TopLevelScan scanner_;
};

}  // namespace tarrow::mcp
