#include "bridge/line_reader.hpp"

#include <nlohmann/json.hpp>

namespace tarrow::mcp {

namespace {
// Past this a line is sure to be long: capacity up to the cap is reserved at
// once, so the line is never reallocated and copied while it grows (pages
// never touched are never faulted in, so cost no memory).
constexpr std::size_t kLongLine = std::size_t(1) << 20;
}

void LineReader::append(std::string_view part) {
    if (part.empty()) return;
    if (!over_ && line_.size() + part.size() <= max_) {
        if (line_.size() + part.size() > kLongLine && line_.capacity() < max_) line_.reserve(max_);
        line_.append(part);
        return;
    }
    if (!over_) {
        over_ = true;
        overBytes_ = line_.size();
        scanner_ = TopLevelScan{};
        scanner_.feed(line_);
        line_ = std::string();
    }
    overBytes_ += part.size();
    scanner_.feed(part);
}

OversizedLine LineReader::takeOversized() {
    OversizedLine out{overBytes_, std::nullopt};
    // Only a request gets an error reply: an object with "id" and "method".
    if (scanner_.wholeObject() && scanner_.hasMethod()) {
        if (auto raw = scanner_.rawID()) {
            auto id = nlohmann::json::parse(*raw, nullptr, false);
            if (!id.is_discarded()) out.requestID = id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }
    over_ = false;
    overBytes_ = 0;
    scanner_ = TopLevelScan{};
    return out;
}

}  // namespace tarrow::mcp
