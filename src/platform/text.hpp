#pragma once
// Unicode and text services (ICU stays inside this module).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarrow::platform::text {

// Canonical composition (NFC). Invalid UTF-8 is repaired with U+FFFD first.
std::string nfc(std::string_view s);
// NFC, then the full lower-case mapping per code point (ASCII fast path).
std::string folded(std::string_view s);
// NFC, then full Unicode upper-casing (root locale: "ß" becomes "SS").
std::string upperCased(std::string_view s);
// Equality under Unicode canonical equivalence.
bool canonicallyEqual(std::string_view a, std::string_view b);
// User-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view s);
// Replaces ill-formed UTF-8 sequences with U+FFFD.
std::string repairUTF8(std::string_view s);
bool isValidUTF8(std::string_view s);
// Length of the well-formed UTF-8 sequence starting at s[i]; 0 when ill-formed.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

// "archive.tar.gz" → {"archive.tar", "gz"}; ".hidden" → {".hidden", ""};
// "name." → {"name.", ""}; "README" → {"README", ""}.
std::pair<std::string, std::string> splitExtension(std::string_view name);
// base + "." + ext, or base when ext is empty.
std::string joinExtension(std::string_view base, std::string_view ext);
// Lower-cased extension ("" when none), as splitExtension finds it.
std::string pathExtension(std::string_view name);

// Percent-encoding: unreserved characters (A-Z a-z 0-9 - . _ ~) stay, every
// other byte becomes %XX (upper-case hex).
std::string percentEncodePathSegment(std::string_view s);
std::string percentEncodeQueryComponent(std::string_view s);
// Keeps ASCII letters, digits and the characters of `alsoKeep`; every other
// byte becomes %XX.
std::string percentEncodeKeeping(std::string_view s, std::string_view alsoKeep);
// Decodes %XX; nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view s);

std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

// Dates are seconds since 2001-01-01 UTC (platform::Date).
// "2026-12-16T13:02:06Z" (with fractional seconds when fractional=true: ".123Z").
std::string formatISO8601(double date, bool fractional = false);
// Accepts RFC 3339 / ISO 8601 with or without fractional seconds, "Z" or an offset.
std::optional<double> parseISO8601(std::string_view s);
// RFC 7231 HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::optional<double> parseHTTPDate(std::string_view s);
// IMF-fixdate of a date, whole seconds.
std::string formatHTTPDate(double date);
// Fixed-pattern formatting with the fields yyyy, MM, dd, HH, mm, ss and SSS;
// other characters are copied. Local time unless utc is true.
std::string formatDatePattern(double date, std::string_view pattern, bool utc = false);

std::string toLowerASCII(std::string_view s);
// ASCII letters compare without case, every other byte as it is (header names,
// schemes, hex).
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);
bool lessIgnoringASCIICase(std::string_view a, std::string_view b);
// 0-15 for a hex digit of either case, -1 for any other character.
int hexDigitValue(char c);
// Trims ASCII white space at both ends.
std::string trimASCII(std::string_view s);

}  // namespace tarrow::platform::text
