#pragma once
// File helpers for the shared container: atomic writes, the lock-file rule,
// whole-file reads and private folders.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"

namespace tarrow::platform::files {

// Whether an atomic write also fsyncs. A file that is rewritten
// for every upload and whose loss at a power cut costs no more than a repeat
// (the upload journal, the activity list) is written `atomicOnly`: readers
// still see the old or the new content, but a crash may lose the newest.
enum class Sync { durable, atomicOnly };

// Writes through a temporary file (O_EXCL, same folder), fsynced before the
// rename, and fsyncs the folder after it, so a reader sees the old or the new
// content, never a torn write, even after a crash. Returns false on any
// failure before the rename, errno then telling the failed call's reason;
// the temporary file is removed then. A big
// durable file is dropped from the page cache as it is written back.
bool atomicWrite(const std::string& path, std::string_view bytes, int mode = 0644, Sync sync = Sync::durable);
// The same, for content that lies in several pieces (written in order).
bool atomicWrite(const std::string& path, const std::vector<std::string_view>& pieces, int mode = 0644,
                 Sync sync = Sync::durable);
// The same, for content made while it is written: `produce` hands each piece
// to `write` in order and answers false to abandon the file.
using PieceWriter = std::function<bool(std::string_view)>;
bool atomicWrite(const std::string& path, const std::function<bool(const PieceWriter& write)>& produce,
                 int mode = 0644, Sync sync = Sync::durable);

// Which file a path names now. Atomic writes rename a new file into place,
// so a write by anyone changes it.
struct FileIdentity {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, modifiedNs = 0;
    bool operator==(const FileIdentity&) const = default;
};
// Nullopt when the path names no regular file.
std::optional<FileIdentity> identity(const std::string& path);

// Writes all of `bytes` to an open descriptor, going on after an interrupted
// or partial write; false when a write fails.
bool writeAll(int fd, std::string_view bytes);

// fsyncs the folder, so a rename or creation in it is durable.
bool syncFolder(const std::string& path);

// Whole file, or nullopt when it cannot be read; errno then holds the failed
// call's answer (ENOENT: no such file).
std::optional<std::string> readFile(const std::string& path);

// A small regular file whole, never through a symbolic link and never waiting
// on a FIFO or device: nullopt when it cannot be read, errno then ENOENT (no
// such file), ELOOP (a symbolic link), EINVAL (not a regular file), EFBIG
// (more than `maxBytes`) or the failed call's answer.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes);

// What copyFile throws: `writing` tells a copy that could not be made or
// written (its disk full, say) from a file that could not be read.
struct CopyError : std::system_error {
    CopyError(int error, const char* what, bool writing)
        : std::system_error(error, std::generic_category(), what), writing(writing) {}
    bool writing;
};

// Copies the regular file at `from` into a new file `to` (created with
// `mode`, never over an existing one) and answers the bytes copied. Throws
// CopyError; `to` is gone again then.
std::uint64_t copyFile(const std::string& from, const std::string& to, int mode = 0600);

bool exists(const std::string& path);
// The same, counting a symbolic link itself, even one that leads nowhere.
bool entryExists(const std::string& path);
bool removeFile(const std::string& path);
// Creates the folder and its parents; mode applies to folders it creates.
bool makeDirectories(const std::string& path, int mode = 0755);
// A folder only this user can use (0700, owned by us); false when the path
// exists and is not such a folder.
bool makePrivateDirectory(const std::string& path);
std::optional<std::uint64_t> fileSize(const std::string& path);
std::string joinPath(const std::string& a, const std::string& b);
// The process's temporary folder (TMPDIR), or "/tmp" when that is unset,
// unusable or relative: a relative one would move with the working folder.
std::string temporaryFolder();

// Exclusive advisory lock on `<dataPath>.lock`: opened read-write, created
// 0644, O_NOFOLLOW|O_CLOEXEC, flock(LOCK_EX) retried on EINTR, never deleted.
// When the lock file cannot be opened the edit proceeds unlocked.
class FileLock {
public:
    explicit FileLock(const std::string& dataPath);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// An append-only file of records, or one replaced whole by an atomic write:
// a reader keeps its offset and reads only what was appended since. Opened
// for appending and reading, never through a symbolic link; created with
// `mode` when `create` is true and it is missing.
class AppendFile {
public:
    AppendFile(const std::string& path, bool create, int mode = 0644);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    bool isOpen() const { return fd_ >= 0; }
    // Of the open file, not of whatever the path names later.
    std::optional<FileIdentity> identity() const;
    // Bytes [from, to); nullopt when they cannot all be read.
    std::optional<std::string> read(std::int64_t from, std::int64_t to) const;
    // One write at the end; false when not all of it was written.
    bool append(std::string_view bytes);

private:
    int fd_ = -1;
};

// A regular file read from start to end a piece at a time through one
// descriptor, so a file replaced meanwhile is never mixed with its
// successor. Never waits on a FIFO or device. Only the bytes it held when
// opened count: a file that grew is read to that size, one that shrank
// fails the read that finds its end early.
class SequentialFile {
public:
    explicit SequentialFile(const std::string& path);
    // False when the path names no regular file that can be opened.
    bool isOpen() const { return fd_.valid(); }
    std::uint64_t size() const { return size_; }
    // Up to `room` bytes from `offset` on into `out`: how many (0 at the
    // size), or nullopt when they cannot be read. The disk is asked for the
    // bytes after them meanwhile, so a caller working through the file
    // between reads seldom waits for it.
    std::optional<std::size_t> readAt(std::uint64_t offset, char* out, std::size_t room);

private:
    UniqueFd fd_;
    std::uint64_t size_ = 0;
    std::uint64_t asked_ = 0;  // the disk was asked for the bytes up to here
};

}  // namespace tarrow::platform::files
