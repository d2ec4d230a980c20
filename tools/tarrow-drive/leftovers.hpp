#pragma once
// What a run leaves on disk while it works (its private folder with the
// system's copies, a partial copy beside DEST), named with its pid so that a
// later run can tell a dead run's leftovers from a live run's work.
#include <string>

namespace tarrow::drive {

// Removes the entries of `dir` named prefix + "<pid>-<6 characters>" + suffix
// whose pid is no longer alive, when they are the user's own and of the kind
// a run makes there (a folder when `folders`, else a regular file). Symbolic
// links, other users' entries and live runs' work are left alone.
void removeDeadRuns(const std::string& dir, const std::string& prefix, const std::string& suffix, bool folders);

// A new private (0700) folder "tarrow-drive-<pid>-XXXXXX" under $TMPDIR (or
// /tmp), after dead runs' folders there were removed. Throws DriveError.
std::string makeRunFolder();

// Opens a new file "<name>.<pid>-XXXXXX.part" beside `dest` (never an
// existing entry, never through a link), after dead runs' partial copies of
// the same name there were removed. Its path goes to `path`; the descriptor
// is returned. Throws DriveError with the reason.
int makePartFile(const std::string& dest, std::string& path);

// From here on SIGINT, SIGTERM and SIGHUP remove what was handed to
// removeOnInterrupt and end the process (exit 128 + signal). Call before any
// thread starts, so every thread inherits the blocked signal mask and only the
// sigwait thread takes them.
void cleanUpOnInterrupt();
void removeOnInterrupt(const std::string& path);
// `path` is no longer the run's to remove (it was removed or kept).
void keepOnInterrupt(const std::string& path);

}  // namespace tarrow::drive
