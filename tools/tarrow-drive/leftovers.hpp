#pragma once
// What a run leaves on disk while it works (its private folder with the
// system's copies, a partial copy beside DEST), named with its pid so that a
// later run can tell a dead run's leftovers from a live run's work.
#include <functional>
#include <string>

#include "platform/unique_fd.hpp"

namespace tarrow::drive {

// Removes the entries of `dir` named prefix + "<pid>-<6 characters>" + suffix
// whose pid is no longer alive, when they are the user's own and of the kind
// a run makes there (a folder when `folders`, else a regular file). Symbolic
// links, other users' entries and live runs' work are left alone.
void removeDeadRuns(const std::string& dir, const std::string& prefix, const std::string& suffix, bool folders);

// A new private (0700) folder "tarrow-drive-<pid>-XXXXXX" under $TMPDIR (or
// /tmp), after dead runs' folders there were removed; an interrupt removes it
// until keepOnInterrupt. Throws DriveError.
std::string makeRunFolder();

// Opens a new file "<name>.<pid>-XXXXXX.part" beside `dest` (never an
// existing entry, never through a link), after dead runs' partial copies of
// the same name there were removed; a name too long for that is cut, so the
// partial file's name stays within the folder's limit. Its path goes to
// `path`; an interrupt removes it until keepOnInterrupt. Throws DriveError
// with the reason.
platform::UniqueFd makePartFile(const std::string& dest, std::string& path);

// From here on SIGINT, SIGTERM and SIGHUP end the process (exit 128 +
// signal): the work under way is cancelled first (see CancelOnInterrupt),
// then what the run made is removed. Call before any thread starts, so every
// thread inherits the blocked signal mask and only the sigwait thread takes
// them.
void cleanUpOnInterrupt();
// `path` is no longer the run's to remove (it was removed or kept).
void keepOnInterrupt(const std::string& path);

// While it lives, an interrupt calls `cancel` before it removes anything:
// `cancel` ends the work that writes where the run's files are and returns
// once it has ended. Its end cancels that work too, the run being over, and
// never returns while an interrupt is being acted on.
class CancelOnInterrupt {
public:
    explicit CancelOnInterrupt(std::function<void()> cancel);
    ~CancelOnInterrupt();
    CancelOnInterrupt(const CancelOnInterrupt&) = delete;
    CancelOnInterrupt& operator=(const CancelOnInterrupt&) = delete;

private:
    std::function<void()> cancel_;
};

// Returns unless an interrupt is being acted on; then it waits for the
// process to end with the interrupt's exit code.
void waitOutInterrupt();

}  // namespace tarrow::drive
