#include "index/index_number.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace tarrow::index_detail {

namespace {

// Digits of v, most significant first; answers how many.
int digitsOf(std::uint64_t v, char* out) {
    char tmp[20];
    int n = 0;
    do tmp[n++] = static_cast<char>('0' + v % 10), v /= 10;
    while (v);
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}

}  // namespace

char* shortestDouble(char* out, double v) {
    const double a = std::fabs(v);
    // Below 2^33 a double's rounding interval is narrower than a millionth,
    // so a decimal of at most three places that rounds to it is the only
    // decimal that short to do so: it is the shortest form, and fixed
    // notation is shorter than scientific unless it ends in zeros.
    if (a >= 1 && a < 8589934592.0) {
        const auto milli = static_cast<std::uint64_t>(a * 1000 + 0.5);
        // Integer and 1000 are exact, and the division rounds correctly.
        if (static_cast<double>(milli) / 1000 == a) {
            if (std::signbit(v)) *out++ = '-';
            char digits[24];
            int n = digitsOf(milli / 1000, digits);
            if (std::uint64_t frac = milli % 1000) {
                digits[n++] = '.';
                digits[n++] = static_cast<char>('0' + frac / 100);
                digits[n++] = static_cast<char>('0' + frac / 10 % 10);
                digits[n++] = static_cast<char>('0' + frac % 10);
                while (digits[n - 1] == '0') --n;
                for (int i = 0; i < n; ++i) *out++ = digits[i];
                return out;
            }
            // A whole number: scientific when shorter, as 7e+08 is (ties go to fixed).
            int significant = n;
            while (digits[significant - 1] == '0') --significant;
            const int scientific = significant + (significant > 1 ? 1 : 0) + 4;
            if (n <= scientific) {
                for (int i = 0; i < n; ++i) *out++ = digits[i];
                return out;
            }
            *out++ = digits[0];
            if (significant > 1) {
                *out++ = '.';
                for (int i = 1; i < significant; ++i) *out++ = digits[i];
            }
            // Below 2^33 the exponent has one digit; two are always written.
            *out++ = 'e', *out++ = '+', *out++ = '0', *out++ = static_cast<char>('0' + n - 1);
            return out;
        }
    }
    return std::to_chars(out, out + 32, v).ptr;
}

}  // namespace tarrow::index_detail
