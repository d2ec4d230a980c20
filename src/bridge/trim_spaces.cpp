// Trimming Unicode space separators and tabs from the ends of a line.
#include "bridge/trim_spaces.hpp"

#include <cstdint>
#include <utility>

namespace tarrow::mcp {

namespace {

bool isSpaceSeparatorOrTab(std::uint32_t cp) {
    return cp == 0x09 || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Decodes the code point starting at s[i] of valid UTF-8; returns its length.
std::size_t decodeAt(std::string_view s, std::size_t i, std::uint32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > s.size()) len = 1;
    cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

// The bounds of `s` without leading and trailing space separators and tabs.
std::pair<std::size_t, std::size_t> trimmedBounds(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::uint32_t cp;
        std::size_t len = decodeAt(s, begin, cp);
        if (!isSpaceSeparatorOrTab(cp)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::uint32_t cp;
        decodeAt(s, start, cp);
        if (!isSpaceSeparatorOrTab(cp)) break;
        end = start;
    }
    return {begin, end};
}

}  // namespace

std::string trimSpaces(std::string_view s) {
    auto [begin, end] = trimmedBounds(s);
    return std::string(s.substr(begin, end - begin));
}

void trimSpacesInPlace(std::string& s) {
    auto [begin, end] = trimmedBounds(s);
    s.erase(end);
    s.erase(0, begin);
}

}  // namespace tarrow::mcp
