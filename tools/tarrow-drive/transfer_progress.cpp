#include "transfer_progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "demo_support.hpp"
#include "shown_text.hpp"

namespace tarrow::drive {

TransferProgress::TransferProgress(std::string label, std::int64_t total)
    : label_(shown(label)), total_(total), shown_(total >= kShownFrom), terminal_(::isatty(STDERR_FILENO) == 1) {}

TransferProgress::~TransferProgress() { finish(); }

void TransferProgress::update(std::int64_t done) {
    if (!shown_ || total_ <= 0) return;
    done = std::clamp<std::int64_t>(done, 0, total_);
    const int percent = static_cast<int>(done * 100 / total_);
    const std::string amount = humanBytes(done) + " of " + humanBytes(total_);
    if (terminal_) {
        if (percent == lastPercent_) return;
        lastPercent_ = percent;
        constexpr int kWidth = 30;
        const int filled = percent * kWidth / 100;
        std::fprintf(stderr, "\r%s [%s%s] %3d%%  %s\033[K", label_.c_str(), std::string(filled, '#').c_str(),
                     std::string(kWidth - filled, ' ').c_str(), percent, amount.c_str());
        open_ = true;
    } else {
        const int quarter = percent / 25;
        if (quarter <= lastQuarter_) return;
        lastQuarter_ = quarter;
        std::fprintf(stderr, "%s: %d%% (%s)\n", label_.c_str(), percent, amount.c_str());
    }
    std::fflush(stderr);
}

void TransferProgress::finish() {
    if (open_) std::fputc('\n', stderr);
    open_ = false;
    shown_ = false;
}

}  // namespace tarrow::drive
