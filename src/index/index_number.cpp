#include "index/index_number.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tarrow::index_detail {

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
            const std::uint64_t frac = milli % 1000;
            char* const begin = out;
            out = std::to_chars(out, out + 24, milli / 1000).ptr;
            if (frac) {
                // Three places less the zeros they end in, made from the
                // number: reading back what was just stored stalls.
                out[0] = '.';
                out[1] = static_cast<char>('0' + frac / 100);
                out[2] = static_cast<char>('0' + frac / 10 % 10);
                out[3] = static_cast<char>('0' + frac % 10);
                return out + 4 - (frac % 10 == 0) - (frac % 100 == 0);
            }
            // A whole number: scientific when shorter, as 7e+08 is (ties go to fixed).
            const int n = static_cast<int>(out - begin);
            int significant = n;
            while (begin[significant - 1] == '0') --significant;
            const int scientific = significant + (significant > 1 ? 1 : 0) + 4;
            if (n <= scientific) return out;
            out = begin + 1;
            if (significant > 1) {
                std::memmove(begin + 2, begin + 1, static_cast<std::size_t>(significant - 1));
                begin[1] = '.';
                out = begin + significant + 1;
            }
            // Below 2^33 the exponent has one digit; two are always written.
            *out++ = 'e', *out++ = '+', *out++ = '0', *out++ = static_cast<char>('0' + n - 1);
            return out;
        }
    }
    return std::to_chars(out, out + 32, v).ptr;
}

}  // namespace tarrow::index_detail
