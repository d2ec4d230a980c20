#include "platform/file_writer.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tarrow::platform::files {

FileWriter::FileWriter(const std::string& path, Open how) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    if (how == Open::truncate) flags |= O_TRUNC;
    do {
        fd_ = ::open(path.c_str(), flags, 0600);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open");
}

FileWriter::~FileWriter() {
    if (fd_ >= 0) (void)::close(fd_);
}

void FileWriter::writeAt(std::int64_t offset, std::string_view bytes) {
    if (offset < 0) throw std::system_error(EINVAL, std::generic_category(), "write");
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    auto at = static_cast<off_t>(offset);
    while (left > 0) {
        ssize_t n = ::pwrite(fd_, p, left, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        p += n;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

void writeWhole(const std::string& path, std::string_view bytes) {
    FileWriter(path, FileWriter::Open::truncate).writeAt(0, bytes);
}

}  // namespace tarrow::platform::files
