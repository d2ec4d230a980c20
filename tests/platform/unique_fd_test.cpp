#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

using tarrow::platform::UniqueFd;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int openNull() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

}  // namespace

TEST(UniqueFd, ClosesWhatItOwnsExactlyOnceWhereverItIsMoved) {
    const int a = openNull();
    {
        UniqueFd first(a);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), a);
        UniqueFd third;
        third = std::move(second);
        auto& same = third;
        third = std::move(same);  // moving onto itself keeps it open
        EXPECT_EQ(third.get(), a);
        EXPECT_TRUE(isOpen(a));
    }
    EXPECT_FALSE(isOpen(a));

    // Taking another descriptor, by reset or by assignment, closes the old one.
    const int b = openNull(), c = openNull();
    UniqueFd owner(b);
    owner.reset(c);
    EXPECT_FALSE(isOpen(b));
    owner = UniqueFd(openNull());
    EXPECT_FALSE(isOpen(c));

    // Released: handed over open, and no longer closed here.
    const int d = owner.release();
    EXPECT_FALSE(owner.valid());
    owner.reset();
    EXPECT_TRUE(isOpen(d));
    ::close(d);
}
