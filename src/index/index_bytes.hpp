#pragma once
// Eight bytes of text at a time, for the index file's reader and writer and its text rules.
#include <cstdint>

namespace tarrow::index_detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;

// The high bit of each zero byte of x; exact up to the first one, bytes after
// it may be marked falsely.
constexpr std::uint64_t zeroBytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// The high bit of each byte a JSON string cannot hold as it is: a quote, a
// backslash, a control character or a byte of a multi-byte character. Exact
// up to the first marked byte, as zeroBytes.
constexpr std::uint64_t specialBytes(std::uint64_t x) {
    return (x & kHighs) | ((x - kOnes * 0x20) & ~x & kHighs) | zeroBytes(x ^ (kOnes * '"')) |
           zeroBytes(x ^ (kOnes * '\\'));
}

}  // namespace tarrow::index_detail
