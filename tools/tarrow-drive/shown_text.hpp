#pragma once
// Text from a service or a shared file, made safe to print: a name could
// otherwise move the cursor, set the terminal's title, forge lines or turn
// the text around it backwards.
#include <string>
#include <string_view>

namespace tarrow::drive {

// `text` with control characters (C0, DEL, C1), line and paragraph
// separators, bidirectional marks, embeddings, overrides and isolates, and
// bytes that are not UTF-8 written as escapes ("\n", "\x1B", "\u202E").
// Everything else, other scripts and emoji included, is kept as it is.
std::string shown(std::string_view text);

}  // namespace tarrow::drive
