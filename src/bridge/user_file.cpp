#include "bridge/user_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarrow::mcp {

namespace {

bool usable(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

FileVersion versionOf(const struct stat& st) {
    return FileVersion{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size), st.st_mtim};
}

}  // namespace

std::optional<FileVersion> usableVersion(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !usable(st)) return std::nullopt;
    return versionOf(st);
}

std::optional<std::pair<std::string, FileVersion>> readUsable(const std::string& path) {
    // Without blocking: a FIFO put in the file's place must not hold the reader.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !usable(st)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(std::size_t(st.st_size));
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buf, std::size_t(n));
    }
    ::close(fd);
    return std::make_pair(std::move(bytes), versionOf(st));
}

}  // namespace tarrow::mcp
