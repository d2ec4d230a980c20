#include "platform/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <random>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/disk_steps.hpp"
#include "platform/process.hpp"

namespace tarrow::platform::files {

bool writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {
std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool syncFolder(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

namespace {
std::string tempName(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    auto slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp-%d-%u-%08llx", static_cast<int>(process::ownPid()), counter.fetch_add(1),
                  static_cast<unsigned long long>(rng() & 0xffffffffULL));
    return dir + "." + base + suffix;
}
}  // namespace

bool atomicWrite(const std::string& path, std::string_view bytes, int mode, Sync sync) {
    return atomicWrite(path, std::vector<std::string_view>{bytes}, mode, sync);
}

bool atomicWrite(const std::string& path, const std::vector<std::string_view>& pieces, int mode, Sync sync) {
    return atomicWrite(
        path,
        [&](const PieceWriter& write) {
            for (auto piece : pieces)
                if (!write(piece)) return false;
            return true;
        },
        mode, sync);
}

namespace {
// Temporary files of writes that died with their process: a crash between
// linking the O_TMPFILE and the rename leaves one, and a writer without
// O_TMPFILE leaves one for the whole write. Names carry the writer's pid;
// those of live processes may be writes under way and stay.
void removeLeftovers(const std::string& path) {
    const std::string dir = parentOf(path);
    auto slash = path.find_last_of('/');
    const std::string prefix = "." + (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
        int pid = 0;
        auto digits = name.substr(prefix.size());
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (ec != std::errc() || end == digits.data() + digits.size() || *end != '-') continue;
        if (pid > 0 && !process::isAlive(pid)) ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

// Whether an O_TMPFILE can be linked in (linkat through /proc/self/fd).
bool canNameUnnamed() {
    static const bool can = ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

// Opens the file the new content goes to: an O_TMPFILE in the path's folder
// when supported, so a crash while it is written leaves nothing; else under
// a temporary name. -1 when neither can be made.
int openTemporary(const std::string& path, std::string& named) {
    named.clear();
    if (canNameUnnamed()) {
        int fd = ::open(parentOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        // File systems without O_TMPFILE get a named temporary file.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string tmp = tempName(path);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            named = std::move(tmp);
            return fd;
        }
        if (errno != EEXIST && errno != EINTR) return -1;
    }
    return -1;
}

// Links the O_TMPFILE under a temporary name beside `path`, for the rename.
bool nameUnnamed(int fd, const std::string& path, std::string& named) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string tmp = tempName(path);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            named = std::move(tmp);
            return true;
        }
        if (errno != EEXIST && errno != EINTR) return false;
    }
    return false;
}
}  // namespace

bool atomicWrite(const std::string& path, const std::function<bool(const PieceWriter& write)>& produce, int mode,
                 Sync sync) {
    if (path.empty() || path.back() == '/') return false;
    removeLeftovers(path);
    std::string tmp;
    int fd = openTemporary(path, tmp);
    if (fd < 0) return false;
    bool ok = false;
    std::optional<DiskSteps> steps;
    if (sync == Sync::durable) steps.emplace(fd);
    std::size_t written = 0;
    auto write = [&](std::string_view piece) {
        if (!writeAll(fd, piece)) return false;
        written += piece.size();
        return !steps || steps->wrote(written);
    };
    try {
        ok = produce(write);
    } catch (...) {
        ok = false;  // a producer that fails abandons the file like a failed write
    }
    if (steps && !steps->finish()) ok = false;
    ok = ok && ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    // fsync before the rename: after a power loss the file holds the old
    // content or the new, never an empty or torn one.
    ok = ok && (sync == Sync::atomicOnly || ::fsync(fd) == 0);
    if (ok && tmp.empty()) ok = nameUnnamed(fd, path, tmp);
    if (::close(fd) != 0) ok = false;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        if (!tmp.empty()) ::unlink(tmp.c_str());
        errno = error;
        return false;
    }
    if (sync == Sync::durable) syncFolder(parentOf(path));
    return true;
}

std::optional<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // A regular file is read into a buffer one byte larger than its size: a
    // short read at that size is end of file, with no extra read to see it.
    struct stat st {};
    const std::size_t size =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    std::string out(size > 0 ? size + 1 : 4096, '\0');
    std::size_t have = 0;
    for (;;) {
        if (have == out.size()) out.resize(out.size() * 2);
        const std::size_t want = out.size() - have;
        ssize_t n = ::read(fd, out.data() + have, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        have += static_cast<std::size_t>(n);
        if (n == 0 || (size > 0 && have >= size && static_cast<std::size_t>(n) < want)) break;
    }
    ::close(fd);
    out.resize(have);
    return out;
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    auto refuse = [fd](int error) -> std::optional<std::string> {
        ::close(fd);
        errno = error;
        return std::nullopt;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(errno);
    if (!S_ISREG(st.st_mode)) return refuse(EINVAL);
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) return refuse(EFBIG);
    // One byte more than allowed is asked for, so a file that grew after the
    // stat is still caught.
    std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t have = 0;
    for (;;) {
        if (have == out.size()) {
            if (have > maxBytes) return refuse(EFBIG);
            out.resize(std::min(out.size() * 2, maxBytes + 1));
        }
        ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return refuse(errno);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(have);
    return out;
}

std::uint64_t copyFile(const std::string& from, const std::string& to, int mode) {
    auto fail = [](int error, const char* what, bool writing) {
        throw CopyError(error ? error : EIO, what, writing);
    };
    // Non-blocking, so a FIFO at `from` is refused instead of hanging the copy.
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) fail(errno, "cannot open the file to copy", false);
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        int error = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(in);
        fail(error, "not a regular file", false);
    }
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) {
        int error = errno;
        ::close(in);
        fail(error, "cannot make the copy", true);
    }
    // Asks for one byte more than the size it had: a short read at that size
    // is end of file, with no extra read to see it.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    constexpr std::uint64_t kChunk = 1 << 30;
    std::uint64_t copied = 0;
    int error = 0;
    for (;;) {
        const std::uint64_t want = copied < size ? std::min(size - copied + 1, kChunk) : kChunk;
        ssize_t n = ::sendfile(out, in, nullptr, static_cast<std::size_t>(want));
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
            if (static_cast<std::uint64_t>(n) < want && copied >= size) break;
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        error = errno;
        break;
    }
    // One call does both sides: these answers can only come from the copy's.
    bool writing = error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS;
    if (::close(out) != 0 && !error) {
        error = errno;
        writing = true;
    }
    ::close(in);
    if (error) {
        ::unlink(to.c_str());
        fail(error, writing ? "cannot write the copy" : "cannot copy the file", writing);
    }
    return copied;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool entryExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool makeDirectories(const std::string& path, int mode) {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::string parent = parentOf(path);
    if (parent != path && parent != "." && parent != "/" && !makeDirectories(parent, mode)) return false;
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return true;
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool makePrivateDirectory(const std::string& path) {
    if (path.empty()) return false;
    std::string parent = parentOf(path);
    if (parent != "." && parent != "/" && !exists(parent) && !makeDirectories(parent, 0700)) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // Someone else may have made it first in a shared folder: trust it only when it is ours.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

namespace {
std::optional<FileIdentity> identityOf(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}
}  // namespace

std::optional<FileIdentity> identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return identityOf(st);
}

std::string joinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    bool aSlash = a.back() == '/';
    bool bSlash = b.front() == '/';
    if (aSlash && bSlash) return a + b.substr(1);
    if (aSlash || bSlash) return a + b;
    return a + "/" + b;
}

std::string temporaryFolder() {
    std::error_code ec;
    std::string folder = std::filesystem::temp_directory_path(ec).string();
    if (ec || folder.empty() || folder[0] != '/') return "/tmp";
    return folder;
}

FileLock::FileLock(const std::string& dataPath) {
    std::string lockPath = dataPath + ".lock";
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;  // the edit goes ahead unlocked
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return;
        }
    }
    fd_ = fd;
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

AppendFile::AppendFile(const std::string& path, bool create, int mode) {
    fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0),
                 static_cast<mode_t>(mode));
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<FileIdentity> AppendFile::identity() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
    return identityOf(st);
}

std::optional<std::string> AppendFile::read(std::int64_t from, std::int64_t to) const {
    if (fd_ < 0 || from < 0 || to < from) return std::nullopt;
    std::string out(static_cast<std::size_t>(to - from), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(from) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return out;
}

bool AppendFile::append(std::string_view bytes) { return fd_ >= 0 && writeAll(fd_, bytes); }

SequentialFile::SequentialFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return;
    // Read front to back once: the kernel may read further ahead.
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    fd_ = std::move(fd);
    size_ = static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::size_t> SequentialFile::readAt(std::uint64_t offset, char* out, std::size_t room) {
    if (!fd_.valid() || offset > size_) return std::nullopt;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, size_ - offset));
    // The kernel's own read-ahead is a few hundred kilobytes: the next
    // stretch is asked for well before it is needed, without waiting for it.
    constexpr std::uint64_t kAhead = 16u << 20;
    const std::uint64_t through = std::min(size_, offset + want + kAhead);
    if (through > asked_ && through - asked_ >= kAhead / 2) {
        const std::uint64_t from = std::max(asked_, offset + want);
        if (through > from)
            ::posix_fadvise(fd_.get(), static_cast<off_t>(from), static_cast<off_t>(through - from), POSIX_FADV_WILLNEED);
        asked_ = through;
    }
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::pread(fd_.get(), out + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace tarrow::platform::files
