#include <gtest/gtest.h>

#include <string>

#include "index/index_text.hpp"

namespace tarrow::index_detail {
namespace {

// Every ASCII byte, and a byte of 0x80 or above, at every place of texts
// long enough to be read eight bytes at a time and to end in a partial word.
TEST(IndexText, AsciiIsFoldedAndRecognisedByteForByteWhereverTheByteFalls) {
    for (std::size_t length = 1; length <= 19; ++length)
        for (std::size_t at = 0; at < length; ++at)
            for (int byte = 0; byte < 0x80; ++byte) {
                std::string text(length, 'Q');
                text[at] = static_cast<char>(byte);
                std::string expected = text;
                for (char& c : expected)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                std::string folded = "left over from before";
                foldInto(folded, text);
                ASSERT_EQ(folded, expected) << "length " << length << ", byte " << byte << " at " << at;
                ASSERT_TRUE(isAscii(text));
                text[at] = static_cast<char>(0x80 | byte);
                ASSERT_FALSE(isAscii(text)) << "length " << length << ", byte " << (0x80 | byte) << " at " << at;
            }
}

}  // namespace
}  // namespace tarrow::index_detail
