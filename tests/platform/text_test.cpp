#include <gtest/gtest.h>

#include <string>

#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace text = tarrow::platform::text;

TEST(Text, NormalisationAndFolding) {
    struct Case {
        const char* in;
        const char* nfc;
        const char* folded;
    };
    const Case cases[] = {
        {"README.TXT", "README.TXT", "readme.txt"},
        {"\xC3\x89" "cole", "\xC3\x89" "cole", "\xC3\xA9" "cole"},         // precomposed É
        {"E\xCC\x81" "cole", "\xC3\x89" "cole", "\xC3\xA9" "cole"},        // E + combining acute
        {"A\xCC\x8A", "\xC3\x85", "\xC3\xA5"},                              // A + ring above
        {"\xEA\xB0\x80", "\xEA\xB0\x80", "\xEA\xB0\x80"},                   // Hangul syllable
        {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80", "\xEA\xB0\x80"},       // Hangul jamo compose
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
         "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"},                               // Greek: Σ folds to σ everywhere
        {"\xCE\x86", "\xCE\x86", "\xCE\xAC"},                               // Greek capital alpha with tonos
        {"\xC4\xB0stanbul", "\xC4\xB0stanbul", "i\xCC\x87stanbul"},          // Turkish dotted İ: full mapping
        {"ISTANBUL", "ISTANBUL", "istanbul"},                               // plain I: no Turkish rules
        {"\xC4\xB1", "\xC4\xB1", "\xC4\xB1"},                               // dotless ı stays
        {"\xE1\xBA\x9E", "\xE1\xBA\x9E", "\xC3\x9F"},                       // capital sharp S
        {"\xF0\x9F\x98\x80 Smile", "\xF0\x9F\x98\x80 Smile", "\xF0\x9F\x98\x80 smile"},  // emoji kept
        {"\xE2\x84\xAB", "\xC3\x85", "\xC3\xA5"},                           // Ångström sign is canonically Å
        {"bad\xFF", "bad\xEF\xBF\xBD", "bad\xEF\xBF\xBD"},                   // invalid UTF-8 repaired
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::nfc(c.in), c.nfc) << c.in;
        EXPECT_EQ(text::folded(c.in), c.folded) << c.in;
    }
}

TEST(Text, UpperCasingIsFullAndComposed) {
    struct Case {
        const char* in;
        const char* upper;
    } cases[] = {
        {"desktop.ini", "DESKTOP.INI"},
        {".loc\xE2\x84\xAA", ".LOCK"},             // Kelvin sign is canonically K
        {"\xC4\xB1", "I"},                         // dotless i
        {"\xC5\xBF", "S"},                         // long s
        {"\xEF\xAC\x83", "FFI"},                  // ligature: one code point, three letters
        {"stra\xC3\x9F" "e", "STRASSE"},
        {"e\xCC\x81", "\xC3\x89"},                // composed first
        {"bad\xFF", "BAD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::upperCased(c.in), c.upper) << c.in;
}

TEST(Text, CanonicalEquality) {
    EXPECT_TRUE(text::canonicallyEqual("E\xCC\x81" "cole", "\xC3\x89" "cole"));
    EXPECT_TRUE(text::canonicallyEqual("abc", "abc"));
    EXPECT_FALSE(text::canonicallyEqual("Ecole", "ecole"));
    EXPECT_FALSE(text::canonicallyEqual("\xC3\x89" "cole", "Ecole"));
    // Combining marks in different canonical order are equal.
    EXPECT_TRUE(text::canonicallyEqual("a\xCC\xA3\xCC\x81", "a\xCC\x81\xCC\xA3"));
}

TEST(Text, GraphemeCounts) {
    struct Case {
        const char* s;
        std::size_t n;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\r\nb", 3},
        {"E\xCC\x81", 1},
        {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 1},                                          // flag
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},  // ZWJ family
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD!", 2},                                         // skin tone + "!"
        {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1},                                      // Hangul jamo
    };
    for (const auto& c : cases) EXPECT_EQ(text::graphemeCount(c.s), c.n) << c.s;
    std::string longName;
    for (int i = 0; i < 255; ++i) longName += "e\xCC\x81";
    EXPECT_EQ(text::graphemeCount(longName), 255u);
}

TEST(Text, ExtensionSplitAndJoin) {
    struct Case {
        const char* name;
        const char* base;
        const char* ext;
    };
    const Case cases[] = {
        {"archive.tar.gz", "archive.tar", "gz"},
        {".hidden", ".hidden", ""},
        {"name.", "name.", ""},
        {"README", "README", ""},
        {"Photo.JPG", "Photo", "JPG"},
        {".config.json", ".config", "json"},
        {"dir.d/file", "dir.d/file", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        auto [base, ext] = text::splitExtension(c.name);
        EXPECT_EQ(base, c.base) << c.name;
        EXPECT_EQ(ext, c.ext) << c.name;
        if (*c.name && std::string(c.name).find('/') == std::string::npos) {
            EXPECT_EQ(text::joinExtension(base, ext), c.name);
        }
    }
    EXPECT_EQ(text::pathExtension("Photo.JPG"), "jpg");
    EXPECT_EQ(text::pathExtension("README"), "");
}

TEST(Text, Utf8Repair) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xC0\xAF", r + r},                       // overlong
        {"\xE2\x82", r},                           // truncated, one maximal subpart
        {"\xE2\x82x", r + "x"},
        {"\xED\xA0\x80", r + r + r},               // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\x80z", "a" + r + "z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::repairUTF8(c.in), c.out) << c.in;
        EXPECT_EQ(text::isValidUTF8(c.in), c.in == c.out) << c.in;
    }
}

TEST(Text, PercentAndBase64) {
    EXPECT_EQ(text::percentEncodePathSegment("a b/c?d=\xC3\xA9~_.-"), "a%20b%2Fc%3Fd%3D%C3%A9~_.-");
    EXPECT_EQ(text::percentEncodeQueryComponent("x+y&z"), "x%2By%26z");
    EXPECT_EQ(text::percentDecode("a%20b%2fc+"), "a b/c+");
    EXPECT_EQ(text::percentEncodeKeeping("a-b_c.d/\xC3\xA9", "-_"), "a-b_c%2Ed%2F%C3%A9");
    EXPECT_EQ(text::percentDecode("%e2%82%ac%C3%A9"), "\xE2\x82\xAC\xC3\xA9");
    for (const char* bad : {"%", "%4", "%G1", "abc%2"}) EXPECT_FALSE(text::percentDecode(bad)) << bad;

    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(text::base64Encode(plain), encoded);
        EXPECT_EQ(text::base64Decode(encoded), plain);
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(text::base64Decode(text::base64Encode(all)), all);
    EXPECT_EQ(text::base64Decode("Zm9vYg"), "foob");
    for (const char* bad : {"Z", "Zm9v!", "Zm 9v", "Zh==", "=Zm9"}) EXPECT_FALSE(text::base64Decode(bad)) << bad;
}

TEST(Text, InternetDates) {
    using tarrow::platform::dateFromUnix;
    struct Case {
        const char* s;
        std::optional<double> date;
    };
    const double base = dateFromUnix(1714558830);  // 2024-05-01T10:20:30Z
    const Case cases[] = {
        {"2001-01-01T00:00:00Z", 0.0},
        {"2024-05-01T10:20:30Z", base},
        {"2024-05-01T10:20:30.123Z", base + 0.123},
        {"2024-05-01T12:20:30+02:00", base},
        {"2024-05-01T05:50:30.5-04:30", base + 0.5},
        {"2024-02-29T00:00:00Z", dateFromUnix(1709164800)},
        {"1969-12-31T23:59:59Z", dateFromUnix(-1)},
        {"2024-05-01", std::nullopt},
        {"2024-05-01T10:20:30", std::nullopt},
        {"2024-05-01T10:20:30.Z", std::nullopt},
        {"2024-05-01T10:20:30+0200", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T10:20:30Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = text::parseISO8601(c.s);
        ASSERT_EQ(got.has_value(), c.date.has_value()) << c.s;
        if (got) {
            EXPECT_NEAR(*got, *c.date, 1e-6) << c.s;
        }
    }
    EXPECT_EQ(text::formatISO8601(base), "2024-05-01T10:20:30Z");
    EXPECT_EQ(text::formatISO8601(base + 0.1239, true), "2024-05-01T10:20:30.124Z");
    EXPECT_EQ(text::formatISO8601(base + 0.9999, true), "2024-05-01T10:20:31.000Z");
    EXPECT_EQ(text::formatISO8601(base + 0.9), "2024-05-01T10:20:30Z");
    EXPECT_EQ(text::formatISO8601(dateFromUnix(-0.5), true), "1969-12-31T23:59:59.500Z");
    EXPECT_EQ(text::parseISO8601(text::formatISO8601(base + 0.25, true)), base + 0.25);

    const double http = dateFromUnix(784111777);  // 1994-11-06T08:49:37Z
    for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
        EXPECT_EQ(text::parseHTTPDate(s), http) << s;
    for (const char* s : {"Sun, 06 Nov 1994 08:49:37 UTC", "120", "Sun, 31 Feb 1994 08:49:37 GMT", ""})
        EXPECT_FALSE(text::parseHTTPDate(s)) << s;
    EXPECT_EQ(text::formatHTTPDate(http), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(text::formatDatePattern(base + 0.25, "yyyy-MM-dd HHmmss.SSS", true), "2024-05-01 102030.250");
}
