#pragma once
// Text rules of the index: ids compare under canonical equivalence, so keys
// are kept in NFC; names compare the same way, and clash when their folded
// forms are equal.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "index/index_bytes.hpp"

namespace tarrow::index_detail {

inline bool isAscii(std::string_view s) {
    // Eight bytes at a time, then the rest: only their top bits matter.
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        seen |= word;
    }
    for (; i < s.size(); ++i) seen |= static_cast<unsigned char>(s[i]);
    return !(seen & kHighs);
}

// The key form of an id (NFC); views the input when it is ASCII.
class KeyText {
public:
    explicit KeyText(std::string_view s);
    KeyText(const KeyText&) = delete;
    KeyText& operator=(const KeyText&) = delete;
    std::string_view view() const { return view_; }
    operator std::string_view() const { return view_; }
    std::string str() const { return std::string(view_); }

private:
    std::string owned_;
    std::string_view view_;
};

std::string keyText(std::string_view s);
// Equality under canonical equivalence.
bool sameText(std::string_view a, std::string_view b);
// NFC then lower-cased, written into `out` (reusing its buffer).
void foldInto(std::string& out, std::string_view name);

}  // namespace tarrow::index_detail
