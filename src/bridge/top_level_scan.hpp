#pragma once
// Follows the top level of a JSON object as its bytes pass, in pieces, without
// keeping them: which member names it has, and the raw text of "id" and "method".
// Cheap enough to run over a line of any size before (or instead of) parsing it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarrow::mcp {

class TopLevelScan {
public:
    void feed(std::string_view bytes);

    // The text was one object, as far as its brackets and strings go.
    bool wholeObject() const { return done_ && isObject_ && !broken_; }
    // A member name at the top level held an escape, so names were not all recognised.
    bool escapedName() const { return escapedName_; }
    bool hasMethod() const { return hasMethod_; }
    // The raw JSON text of the last "id" or "method" member (nullopt when absent or too long).
    std::optional<std::string> rawID() const;
    std::optional<std::string> rawMethod() const;

private:
    enum class Capture { none, id, method };
    enum class At { key, colon, value };

    int depth_ = 0;
    bool started_ = false, done_ = false, isObject_ = false, broken_ = false;
    bool inString_ = false, escaped_ = false;
    At at_ = At::key;
    bool keyString_ = false;
    std::string key_;
    bool keyTooLong_ = false, escapedName_ = false;
    Capture capture_ = Capture::none;
    bool hasID_ = false, idTooLong_ = false, hasMethod_ = false, methodTooLong_ = false;
    std::string id_, method_;
};

}  // namespace tarrow::mcp
