#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fakes/fake_server.hpp"
#include "platform/http/http.hpp"

namespace http = tarrow::platform::http;
namespace fs = std::filesystem;

namespace {
// When set, closing a download's temporary file reports EIO (as a file system
// that lost writes does) after closing it.
std::atomic<bool> g_failDownloadClose{false};
}  // namespace

// Every close of this test program passes through here.
extern "C" int close(int fd) {
    if (g_failDownloadClose.load()) {
        char target[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::strstr(target, ".download-")) {
            ::syscall(SYS_close, fd);
            errno = EIO;
            return -1;
        }
    }
    return static_cast<int>(::syscall(SYS_close, fd));
}

TEST(ClientDownload, AFileWhoseCloseFailsIsNotMovedIntoPlace) {
    tarrow::fakes::FakeServer server;
    server.serveBlob("/blob", std::make_shared<tarrow::fakes::Blob>(std::string(100000, 'n')));
    std::string tmpl = (fs::temp_directory_path() / "download-close-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    const fs::path dest = dir / "photo.jpg";
    std::ofstream(dest) << "old";

    http::Client client;
    http::Request r;
    r.url = server.url("/blob");
    r.timeout = 5;
    g_failDownloadClose = true;
    try {
        client.download(r, dest.string());
        ADD_FAILURE() << "a failed close was taken for success";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EIO);
    }
    g_failDownloadClose = false;
    std::ifstream in(dest);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "temporary file left";

    // Without the fault the same download lands.
    EXPECT_EQ(client.download(r, dest.string()).status, 200);
    EXPECT_EQ(fs::file_size(dest), 100000u);
    fs::remove_all(dir);
}
