#include "bridge/top_level_scan.hpp"

namespace tarrow::mcp {

namespace {
constexpr std::size_t kMaxRawValue = 4096;
constexpr std::size_t kMaxName = 16;

bool isLeadingSpace(char c) {
    // The bytes of other space characters count as well: trimming happens elsewhere.
    return c == ' ' || c == '\t' || c == '\r' || (static_cast<unsigned char>(c) & 0x80);
}
}  // namespace

void TopLevelScan::feed(std::string_view bytes) {
    for (char c : bytes) {
        if (broken_) return;
        if (done_) {
            if (!isLeadingSpace(c)) broken_ = true;
            continue;
        }
        if (!started_) {
            if (c == '{' || c == '[') {
                started_ = true;
                isObject_ = c == '{';
                depth_ = 1;
                at_ = At::key;
            } else if (!isLeadingSpace(c)) {
                broken_ = true;
            }
            continue;
        }
        if (capture_ != Capture::none) {
            // A value's raw text runs until its member ends at the top level.
            std::string& into = capture_ == Capture::id ? id_ : method_;
            bool& tooLong = capture_ == Capture::id ? idTooLong_ : methodTooLong_;
            if (!inString_ && depth_ == 1 && (c == ',' || c == '}')) {
                capture_ = Capture::none;
            } else if (into.size() < kMaxRawValue) {
                into += c;
            } else {
                tooLong = true;
            }
        }
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
                if (keyString_) escapedName_ = true;
            } else if (c == '"') {
                inString_ = false;
                if (keyString_) {
                    keyString_ = false;
                    at_ = At::colon;
                }
            } else if (keyString_) {
                if (key_.size() < kMaxName) key_ += c;
                else keyTooLong_ = true;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString_ = true;
                if (depth_ == 1 && isObject_ && at_ == At::key) {
                    keyString_ = true;
                    key_.clear();
                    keyTooLong_ = false;
                }
                break;
            case ':':
                if (depth_ == 1 && isObject_ && at_ == At::colon) {
                    at_ = At::value;
                    if (!keyTooLong_ && key_ == "id") {
                        hasID_ = true;
                        capture_ = Capture::id;
                        idTooLong_ = false;
                        id_.clear();
                    } else if (!keyTooLong_ && key_ == "method") {
                        hasMethod_ = true;
                        capture_ = Capture::method;
                        methodTooLong_ = false;
                        method_.clear();
                    }
                }
                break;
            case '{':
            case '[':
                ++depth_;
                break;
            case '}':
            case ']':
                if (--depth_ == 0) done_ = true;
                break;
            case ',':
                if (depth_ == 1) at_ = At::key;
                break;
            default:
                break;
        }
    }
}

std::optional<std::string> TopLevelScan::rawID() const {
    if (!hasID_ || idTooLong_ || (capture_ == Capture::id && !done_)) return std::nullopt;
    return id_;
}

std::optional<std::string> TopLevelScan::rawMethod() const {
    if (!hasMethod_ || methodTooLong_ || (capture_ == Capture::method && !done_)) return std::nullopt;
    return method_;
}

}  // namespace tarrow::mcp
