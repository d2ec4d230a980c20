#pragma once
// Numbers in the index file: doubles are written in their shortest form.
#include <cstddef>

namespace tarrow::index_detail {

// Writes what std::to_chars(out, out + 32, v) writes for a finite v and
// answers the end. Dates are mostly whole milliseconds of our era, whose
// shortest form follows from their integer form; anything else takes
// std::to_chars, which costs several times more.
char* shortestDouble(char* out, double v);

}  // namespace tarrow::index_detail
