#include "platform/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include "platform/clock.hpp"

namespace tarrow::platform::text {

namespace {
bool isASCII(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when ill-formed.
// On 0, `bad` is the length of the maximal subpart to replace with one U+FFFD.
std::size_t sequenceAt(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
    unsigned c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned t = b(i + k);
        unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) return 0;
        bad = k + 1;
    }
    return need + 1;
}

icu::UnicodeString toUnicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUTF8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

const icu::Normalizer2* nfcInstance() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

void appendLowerASCII(std::string& out, std::string_view s) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}
}  // namespace

bool isValidUTF8(std::string_view s) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = sequenceAt(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string repairUTF8(std::string_view s) {
    if (isValidUTF8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t bad = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = sequenceAt(s, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string nfc(std::string_view s) {
    if (isASCII(s)) return std::string(s);
    std::string valid = repairUTF8(s);
    const icu::Normalizer2* n = nfcInstance();
    if (!n) return valid;
    icu::UnicodeString u = toUnicode(valid);
    UErrorCode status = U_ZERO_ERROR;
    if (n->isNormalized(u, status) && U_SUCCESS(status)) return valid;
    status = U_ZERO_ERROR;
    icu::UnicodeString out = n->normalize(u, status);
    if (U_FAILURE(status)) return valid;
    return toUTF8(out);
}

std::string folded(std::string_view s) {
    std::string out;
    if (isASCII(s)) {
        out.reserve(s.size());
        appendLowerASCII(out, s);
        return out;
    }
    std::string composed = nfc(s);
    out.reserve(composed.size());
    // Each code point on its own: the mapping must not depend on its
    // neighbours (a final sigma folds like any other). The only full
    // lower-case mapping of more than one code point is that of U+0130.
    const auto* p = reinterpret_cast<const uint8_t*>(composed.data());
    int32_t len = static_cast<int32_t>(composed.size());
    for (int32_t i = 0; i < len;) {
        UChar32 c;
        U8_NEXT(p, i, len, c);
        if (c < 0) c = 0xFFFD;
        if (c == 0x130) {
            out += "i\xCC\x87";
            continue;
        }
        UChar32 lower = u_tolower(c);
        char buf[4];
        int32_t n = 0;
        U8_APPEND_UNSAFE(buf, n, lower);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string upperCased(std::string_view s) {
    std::string out;
    if (isASCII(s)) {
        out.reserve(s.size());
        for (char c : s) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
        return out;
    }
    icu::UnicodeString u = toUnicode(nfc(s));
    u.toUpper(icu::Locale::getRoot());
    return toUTF8(u);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isASCII(a) && isASCII(b)) return false;
    return nfc(a) == nfc(b);
}

std::size_t graphemeCount(std::string_view s) {
    if (isASCII(s)) {
        std::size_t n = s.size();
        for (std::size_t i = 0; i + 1 < s.size(); ++i)
            if (s[i] == '\r' && s[i + 1] == '\n') --n;
        return n;
    }
    std::string valid = repairUTF8(s);
    UErrorCode status = U_ZERO_ERROR;
    // Making an iterator loads rules; each thread keeps one.
    thread_local std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) return 0;
    UText* ut = utext_openUTF8(nullptr, valid.data(), static_cast<int64_t>(valid.size()), &status);
    if (U_FAILURE(status)) return 0;
    it->setText(ut, status);
    std::size_t count = 0;
    if (U_SUCCESS(status)) {
        it->first();
        while (it->next() != icu::BreakIterator::DONE) ++count;
    }
    utext_close(ut);
    return count;
}

std::pair<std::string, std::string> splitExtension(std::string_view name) {
    auto slash = name.find_last_of('/');
    std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot <= start || dot + 1 == name.size()) return {std::string(name), ""};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string joinExtension(std::string_view base, std::string_view ext) {
    std::string out(base);
    if (!ext.empty()) {
        out += '.';
        out += ext;
    }
    return out;
}

std::string pathExtension(std::string_view name) { return folded(splitExtension(name).second); }

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    std::size_t bad = 0;
    return i < s.size() ? sequenceAt(s, i, bad) : 0;
}

std::string percentEncodeKeeping(std::string_view s, std::string_view alsoKeep) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    (c < 0x80 && alsoKeep.find(static_cast<char>(c)) != std::string_view::npos);
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}


// Unreserved characters stay: letters, digits and "-._~".
std::string percentEncodePathSegment(std::string_view s) { return percentEncodeKeeping(s, "-._~"); }
std::string percentEncodeQueryComponent(std::string_view s) { return percentEncodeKeeping(s, "-._~"); }

std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::string base64Encode(std::string_view bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = at(i) << 16;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::size_t len = text.size();
    std::size_t pad = 0;
    if (len % 4 == 0 && len > 0) {
        if (text[len - 1] == '=') ++pad;
        if (text[len - 2] == '=') ++pad;
    }
    std::size_t body = len - pad;
    if (body % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(body * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i) {
        int v = value(text[i]);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero, or the text was not made by an encoder.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

namespace {
// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

unsigned daysInMonth(long long y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

std::optional<double> fromFields(int year, int month, int day, int hour, int minute, int second, double fraction,
                                 int offsetSeconds) {
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month)))
        return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    long long days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    double unix = static_cast<double>(days * 86400LL + hour * 3600LL + minute * 60LL + second - offsetSeconds) + fraction;
    return dateFromUnix(unix);
}

const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* kLongDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

int monthIndex(std::string_view s) {
    for (int i = 0; i < 12; ++i)
        if (s == kMonths[i]) return i + 1;
    return 0;
}
}  // namespace

std::string formatISO8601(double date, bool fractional) {
    double unix = unixFromDate(date);
    if (!std::isfinite(unix)) unix = 0;
    long long millis = static_cast<long long>(std::llround(unix * 1000.0));
    if (!fractional) millis = static_cast<long long>(std::floor(unix)) * 1000;
    long long secs = millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
    int ms = static_cast<int>(millis - secs * 1000);
    long long days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    long long rem = secs - days * 86400;
    long long y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    char buf[64];
    int h = static_cast<int>(rem / 3600), mi = static_cast<int>(rem / 60 % 60), s = static_cast<int>(rem % 60);
    if (fractional)
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", y, m, d, h, mi, s, ms);
    else
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ", y, m, d, h, mi, s);
    return buf;
}

std::optional<double> parseISO8601(std::string_view s) {
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return std::nullopt;
    std::size_t i = 19;
    double fraction = 0;
    if (s[i] == '.') {
        ++i;
        std::size_t start = i;
        double scale = 0.1;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            fraction += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    if (i >= s.size()) return std::nullopt;
    int offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
            om > 59)
            return std::nullopt;
        offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    return fromFields(year, month, day, hour, minute, second, fraction, offset);
}

std::optional<double> parseHTTPDate(std::string_view s) {
    int day, year, hour, minute, second;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (s.size() == 29 && s.substr(3, 2) == ", " && s.substr(25) == " GMT") {
        int month = monthIndex(s.substr(8, 3));
        if (!month || !digits(s, 5, 2, day) || s[7] != ' ' || s[11] != ' ' || !digits(s, 12, 4, year) ||
            s[16] != ' ' || !digits(s, 17, 2, hour) || s[19] != ':' || !digits(s, 20, 2, minute) || s[22] != ':' ||
            !digits(s, 23, 2, second))
            return std::nullopt;
        bool known = false;
        for (auto* d : kDays) known = known || s.substr(0, 3) == d;
        if (!known) return std::nullopt;
        return fromFields(year, month, day, hour, minute, second, 0, 0);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (s.size() == 24 && s[3] == ' ' && s[7] == ' ') {
        int month = monthIndex(s.substr(4, 3));
        std::string dd(s.substr(8, 2));
        if (dd[0] == ' ') dd[0] = '0';
        if (!month || !digits(dd, 0, 2, day) || s[10] != ' ' || !digits(s, 11, 2, hour) || s[13] != ':' ||
            !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second) || s[19] != ' ' ||
            !digits(s, 20, 4, year))
            return std::nullopt;
        return fromFields(year, month, day, hour, minute, second, 0, 0);
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    auto comma = s.find(", ");
    if (comma != std::string_view::npos && s.size() == comma + 24 && s.substr(s.size() - 4) == " GMT") {
        bool known = false;
        for (auto* d : kLongDays) known = known || s.substr(0, comma) == d;
        std::string_view r = s.substr(comma + 2);
        int month = monthIndex(r.substr(3, 3));
        int yy;
        if (!known || !month || !digits(r, 0, 2, day) || r[2] != '-' || r[6] != '-' || !digits(r, 7, 2, yy) ||
            r[9] != ' ' || !digits(r, 10, 2, hour) || r[12] != ':' || !digits(r, 13, 2, minute) || r[15] != ':' ||
            !digits(r, 16, 2, second))
            return std::nullopt;
        // Two-digit years more than 50 years ahead belong to the last century.
        year = 2000 + yy;
        if (year > 2050) year -= 100;
        return fromFields(year, month, day, hour, minute, second, 0, 0);
    }
    return std::nullopt;
}

std::string formatHTTPDate(double date) {
    double unix = std::floor(unixFromDate(date));
    long long secs = std::isfinite(unix) ? static_cast<long long>(unix) : 0;
    long long days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    long long rem = secs - days * 86400;
    long long y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    // 1970-01-01 was a Thursday.
    int weekday = static_cast<int>(((days % 7) + 7 + 3) % 7);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kDays[weekday], d, kMonths[m - 1], y,
                  static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
    return buf;
}

std::string formatDatePattern(double date, std::string_view pattern, bool utc) {
    double unix = unixFromDate(date);
    if (!std::isfinite(unix)) unix = 0;
    double whole = std::floor(unix);
    int millis = static_cast<int>((unix - whole) * 1000.0);
    time_t t = static_cast<time_t>(whole);
    struct tm parts {};
    if (utc) gmtime_r(&t, &parts);
    else localtime_r(&t, &parts);
    std::string out;
    char buf[16];
    for (std::size_t i = 0; i < pattern.size();) {
        auto field = [&](std::string_view f) { return pattern.substr(i, f.size()) == f; };
        if (field("yyyy")) {
            std::snprintf(buf, sizeof buf, "%04d", parts.tm_year + 1900);
            out += buf;
            i += 4;
        } else if (field("SSS")) {
            std::snprintf(buf, sizeof buf, "%03d", millis);
            out += buf;
            i += 3;
        } else if (field("MM") || field("dd") || field("HH") || field("mm") || field("ss")) {
            int v = field("MM") ? parts.tm_mon + 1
                    : field("dd") ? parts.tm_mday
                    : field("HH") ? parts.tm_hour
                    : field("mm") ? parts.tm_min
                                  : parts.tm_sec;
            std::snprintf(buf, sizeof buf, "%02d", v);
            out += buf;
            i += 2;
        } else {
            out.push_back(pattern[i++]);
        }
    }
    return out;
}

std::string toLowerASCII(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    appendLowerASCII(out, s);
    return out;
}

namespace {
inline unsigned char foldASCII(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
}  // namespace

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return foldASCII(x) == foldASCII(y);
           });
}

bool lessIgnoringASCIICase(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return foldASCII(x) < foldASCII(y);
    });
}

std::string trimASCII(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = s.size();
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace tarrow::platform::text
