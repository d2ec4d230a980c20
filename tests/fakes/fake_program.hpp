#pragma once
// The life of a standalone fake service program:
//
//   int main(int argc, char** argv) {
//       tarrow::fakes::blockStopSignals();   // before any server thread starts
//       ... parse the options, start and seed the fake ...
//       tarrow::fakes::announceAndWait(fake.server().port(), untilStdinCloses);
//       fake.server().stop();
//   }
//
// The first line on standard output is the port; the program then serves until
// SIGINT or SIGTERM, or also until standard input closes when asked.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarrow::fakes {

// Blocks SIGINT and SIGTERM here and in every thread started from now on, so
// only announceAndWait sees them.
void blockStopSignals();

// Prints the port as the first line of standard output, then returns on SIGINT
// or SIGTERM, or when standard input closes if `untilStdinCloses`.
void announceAndWait(int port, bool untilStdinCloses);

// The token in the file at `path` (a line end after it dropped), so that it
// never stands on a command line where `ps` shows it; nullopt when the file
// cannot be read or holds none.
std::optional<std::string> tokenFromFile(const std::string& path);

// "NAME:BYTES" (the last colon splits; the name is not empty), else nullopt.
std::optional<std::pair<std::string, std::size_t>> nameAndSize(std::string_view arg);

}  // namespace tarrow::fakes
