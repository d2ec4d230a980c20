#pragma once
// Progress of a long transfer on standard error: a bar redrawn in place on a
// terminal, a plain line every quarter otherwise. Short transfers show none.
#include <cstdint>
#include <string>

namespace tarrow::drive {

class TransferProgress {
public:
    // Transfers below this many bytes show no progress.
    static constexpr std::int64_t kShownFrom = 4 * 1024 * 1024;

    TransferProgress(std::string label, std::int64_t total);
    ~TransferProgress();
    TransferProgress(const TransferProgress&) = delete;
    TransferProgress& operator=(const TransferProgress&) = delete;

    void update(std::int64_t done);
    // Ends the bar's line; later updates show nothing.
    void finish();

private:
    std::string label_;
    std::int64_t total_;
    bool shown_;
    bool terminal_;
    bool open_ = false;
    int lastQuarter_ = 0;
    int lastPercent_ = -1;
};

}  // namespace tarrow::drive
