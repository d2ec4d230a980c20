#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/files.hpp"
#include "support/platform/temp_folder.hpp"

namespace files = tarrow::platform::files;

namespace {
struct TempDir : tarrow::testing::TempFolder {
    TempDir() : TempFolder("tarrow-files") {}
};

// What one fsync saw: the file it synced, and what `watched` held then.
struct Sync {
    std::string synced;
    std::string watchedHeld;
};
std::mutex g_syncMutex;
std::string g_watched;  // empty: not recording
std::vector<Sync> g_syncs;
}  // namespace

// Every fsync of this test program passes through here, so a test can see
// what was made durable and in which order.
extern "C" int fsync(int fd) {
    {
        std::lock_guard g(g_syncMutex);
        if (!g_watched.empty()) {
            char target[PATH_MAX] = {};
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            g_syncs.push_back({n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?",
                               files::readFile(g_watched).value_or("<none>")});
        }
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

std::atomic<bool> g_failSyncOnTheWay{false};
std::atomic<int> g_syncsOnTheWay{0};

// A write error the disk reports while a big file is synced on its way to
// it, made up.
extern "C" int fdatasync(int fd) {
    ++g_syncsOnTheWay;
    if (g_failSyncOnTheWay) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace {
// One read-modify-write of a counter file under its lock.
void bump(const std::string& path) {
    files::FileLock lock(path);
    auto text = files::readFile(path);
    long n = text ? std::atol(text->c_str()) : 0;
    ASSERT_TRUE(files::atomicWrite(path, std::to_string(n + 1)));
}
}  // namespace

TEST(Files, ThreadsAndProcessesUnderTheLockLoseNoUpdate) {
    TempDir dir;
    const std::string path = dir / "counter.json";
    constexpr int kThreads = 4, kProcesses = 2, kEach = 200;

    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kEach; ++i) {
                files::FileLock lock(path);
                auto text = files::readFile(path);
                long n = text ? std::atol(text->c_str()) : 0;
                if (!files::atomicWrite(path, std::to_string(n + 1))) ::_exit(2);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) bump(path);
        });
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(files::readFile(path), std::to_string((kThreads + kProcesses) * kEach));
    struct stat st {};
    ASSERT_EQ(::stat((path + ".lock").c_str(), &st), 0) << "the lock file stays";
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(Files, UnopenableLockFileLetsTheEditThrough) {
    TempDir dir;
    const std::string path = dir / "deleted.json";
    ASSERT_EQ(::mkdir((path + ".lock").c_str(), 0755), 0);
    {
        files::FileLock lock(path);
        EXPECT_FALSE(lock.locked());
        EXPECT_TRUE(files::atomicWrite(path, "[]"));
    }
    EXPECT_EQ(files::readFile(path), "[]");
    // A symbolic link in place of the lock file is not followed either.
    const std::string other = dir / "other.json";
    ASSERT_EQ(::symlink((dir / "target").c_str(), (other + ".lock").c_str()), 0);
    files::FileLock lock(other);
    EXPECT_FALSE(lock.locked());
    EXPECT_FALSE(files::exists(dir / "target"));
}

TEST(Files, LockFileIsCreatedWithModeAndReused) {
    TempDir dir;
    const std::string path = dir / "problems.json";
    ::umask(022);
    { files::FileLock lock(path); EXPECT_TRUE(lock.locked()); }
    struct stat st {};
    ASSERT_EQ(::stat((path + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    { files::FileLock again(path); EXPECT_TRUE(again.locked()); }
}

TEST(Files, AtomicWriteNeverShowsHalfAFile) {
    TempDir dir;
    const std::string path = dir / "index.json";
    const std::string a(1 << 20, 'a'), b(3 << 19, 'b');
    ASSERT_TRUE(files::atomicWrite(path, a));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reads{0};
    std::thread reader([&] {
        while (!stop) {
            auto text = files::readFile(path);
            if (!text || !(*text == a || *text == b)) ++bad;
            ++reads;
        }
    });
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(files::atomicWrite(path, i % 2 ? a : b));
    while (reads < 5) std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    // No temporary file is left behind.
    int n = 0;
    if (auto* d = ::opendir(dir.path.c_str())) {
        while (auto* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
        ::closedir(d);
    }
    EXPECT_EQ(n, 1);
}

// A big file is synced and let go of in steps while it is written: what is
// read back is every piece in order, and a write error met on the way fails
// the write, which the final fsync would no longer report.
TEST(Files, AtomicWriteOfABigFileKeepsEveryPieceAndReportsADiskError) {
    TempDir dir;
    const std::string path = dir / "index.json";
    const std::size_t pieces = 80;  // of about a megabyte: several steps
    auto piece = [](std::size_t i) { return std::string((1 << 20) + i * 7, static_cast<char>('a' + i % 26)); };
    auto produce = [&](const files::PieceWriter& write) {
        for (std::size_t i = 0; i < pieces; ++i) {
            if (!write(piece(i))) return false;
            // Half-way, until a sync on the way has been tried.
            for (int wait = 0; i == pieces / 2 && g_syncsOnTheWay == 0 && wait < 10000; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    g_syncsOnTheWay = 0;
    ASSERT_TRUE(files::atomicWrite(path, produce));
    EXPECT_GT(g_syncsOnTheWay, 0);
    std::string expected;
    for (std::size_t i = 0; i < pieces; ++i) expected += piece(i);
    EXPECT_EQ(files::readFile(path), expected);

    ASSERT_TRUE(files::atomicWrite(path, "old"));
    g_syncsOnTheWay = 0;
    g_failSyncOnTheWay = true;
    const bool wrote = files::atomicWrite(path, produce);
    g_failSyncOnTheWay = false;
    EXPECT_FALSE(wrote);
    EXPECT_EQ(files::readFile(path), "old");
    int n = 0;
    if (auto* d = ::opendir(dir.path.c_str())) {
        while (auto* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
        ::closedir(d);
    }
    EXPECT_EQ(n, 1) << "the temporary file is removed";
}

namespace {
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    if (auto* d = ::opendir(dir.c_str())) {
        while (auto* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

// A process killed while it writes leaves the old file whole and nothing
// else; a temporary file a dead writer left all the same (one named for its
// rename) is removed by the next write of that file.
TEST(Files, AWriterKilledWhileItWritesLeavesNothingBehind) {
    // Forked as it stands, so the child writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    const std::string path = dir / "index.json";
    ASSERT_TRUE(files::atomicWrite(path, "old"));
    for (auto sync : {files::Sync::durable, files::Sync::atomicOnly}) {
        EXPECT_EXIT(files::atomicWrite(path,
                                       [](const files::PieceWriter& write) {
                                           write(std::string(1 << 20, 'n'));
                                           ::kill(::getpid(), SIGKILL);
                                           return true;
                                       },
                                       0644, sync),
                    ::testing::KilledBySignal(SIGKILL), "");
        EXPECT_EQ(files::readFile(path), "old");
        EXPECT_EQ(namesIn(dir.path), std::vector<std::string>{"index.json"});
    }

    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    const std::string left = ".index.json.tmp-" + std::to_string(dead) + "-3-0000abcd";
    const std::string ours = ".index.json.tmp-" + std::to_string(::getpid()) + "-9-0000abcd";
    const std::string other = ".other.json.tmp-" + std::to_string(dead) + "-3-0000abcd";
    for (const auto& name : {left, ours, other}) ASSERT_TRUE(files::atomicWrite(dir / name, "x"));
    ASSERT_TRUE(files::atomicWrite(path, "new"));
    EXPECT_EQ(namesIn(dir.path), (std::vector<std::string>{ours, other, "index.json"}))
        << "a live writer's file and other files' stay";
}

TEST(Files, AtomicWriteFailsCleanlyAndKeepsTheOldContent) {
    TempDir dir;
    const std::string path = dir / "accounts.json";
    ASSERT_TRUE(files::atomicWrite(path, "old", 0600));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A folder cannot be replaced by a file: the write fails, nothing is left behind.
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    EXPECT_FALSE(files::atomicWrite(dir / "folder", "x"));
    EXPECT_FALSE(files::atomicWrite(dir / "missing/file", "x"));
    EXPECT_EQ(files::readFile(path), "old");
    EXPECT_FALSE(files::readFile(dir / "folder"));
    EXPECT_FALSE(files::readFile(dir / "nothing"));
}

// Regular files are read up to the size they report (one read less); what
// reports no size, or was cut short, is read until its end.
TEST(Files, ReadFileReadsEveryFileWhole) {
    TempDir dir;
    for (std::size_t size : {0ul, 1ul, 4095ul, 4096ul, 4097ul, 65536ul, 65537ul, 300001ul}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        ASSERT_TRUE(files::atomicWrite(dir / "f", bytes));
        EXPECT_EQ(files::readFile(dir / "f"), bytes) << size;
    }
    // A pipe reports no size and answers in pieces.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string piped(10000, 'p');
    ASSERT_EQ(::write(fds[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
    ::close(fds[1]);
    EXPECT_EQ(files::readFile("/proc/self/fd/" + std::to_string(fds[0])), piped);
    ::close(fds[0]);
}

// The whole read goes through the descriptor opened first: a file renamed
// over the path meanwhile is not mixed in, and only the size seen at the
// open counts.
TEST(Files, SequentialFileReadsTheFileItOpened) {
    TempDir dir;
    const std::string path = dir / "f", other = dir / "g";
    std::string first(10000, '\0');
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 26);
    auto readAll = [](files::SequentialFile& f, std::size_t piece) -> std::optional<std::string> {
        std::string out, buf(piece, '\0');
        while (true) {
            auto n = f.readAt(out.size(), buf.data(), piece);
            if (!n) return std::nullopt;
            if (!*n) return out;
            out.append(buf.data(), *n);
        }
    };
    ASSERT_TRUE(files::atomicWrite(path, first));
    {
        files::SequentialFile f(path);
        ASSERT_TRUE(f.isOpen());
        EXPECT_EQ(f.size(), first.size());
        ASSERT_TRUE(files::atomicWrite(path, std::string(20000, 'x')));
        EXPECT_EQ(readAll(f, 7), first);
        EXPECT_EQ(readAll(f, 1 << 20), first);
    }
    {
        ASSERT_TRUE(files::atomicWrite(path, first));
        files::SequentialFile f(path);
        std::FILE* grow = std::fopen(path.c_str(), "a");
        ASSERT_TRUE(grow);
        std::fputs("more", grow);
        std::fclose(grow);
        EXPECT_EQ(readAll(f, 4096), first) << "read to the size it had";
        ASSERT_EQ(::truncate(path.c_str(), 100), 0);
        EXPECT_FALSE(readAll(f, 4096)) << "a file cut short is a failed read";
    }
    // Nothing but a regular file, and a FIFO without a writer never blocks.
    EXPECT_FALSE(files::SequentialFile(dir / "missing").isOpen());
    EXPECT_FALSE(files::SequentialFile(dir.path).isOpen());
    ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
    EXPECT_FALSE(files::SequentialFile(other).isOpen());
}

TEST(Files, PrivateDirectoriesAndPaths) {
    TempDir dir;
    const std::string priv = dir / "shared/mine";
    ASSERT_TRUE(files::makePrivateDirectory(priv));
    struct stat st {};
    ASSERT_EQ(::stat(priv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(files::makePrivateDirectory(priv));
    // Not a folder, or a link to one: refused.
    ASSERT_TRUE(files::atomicWrite(dir / "plain", "x"));
    EXPECT_FALSE(files::makePrivateDirectory(dir / "plain"));
    ASSERT_EQ(::symlink(priv.c_str(), (dir / "link").c_str()), 0);
    EXPECT_FALSE(files::makePrivateDirectory(dir / "link"));

    EXPECT_TRUE(files::makeDirectories(dir / "a/b/c"));
    EXPECT_TRUE(files::exists(dir / "a/b/c"));
    EXPECT_FALSE(files::makeDirectories(dir / "plain/sub"));
    EXPECT_EQ(files::fileSize(dir / "plain"), 1u);
    EXPECT_FALSE(files::fileSize(dir / "a"));
    EXPECT_TRUE(files::removeFile(dir / "plain"));
    EXPECT_FALSE(files::exists(dir / "plain"));

    EXPECT_EQ(files::joinPath("/a", "b"), "/a/b");
    EXPECT_EQ(files::joinPath("/a/", "/b"), "/a/b");
    EXPECT_EQ(files::joinPath("", "b"), "b");
}

TEST(Files, TemporaryFolderIsTmpdirOnlyWhenItIsAnAbsoluteFolder) {
    TempDir dir;
    const char* was = std::getenv("TMPDIR");
    const std::string saved = was ? was : "";
    ASSERT_TRUE(files::makeDirectories(dir / "t"));
    struct Case {
        std::optional<std::string> tmpdir;  // nullopt: unset
        std::string expected;
    } cases[] = {
        {dir / "t", dir / "t"},
        {std::nullopt, "/tmp"},
        {"", "/tmp"},
        {"t", "/tmp"},  // relative, though it names a folder from here
        {dir / "missing", "/tmp"},
    };
    const std::string from = dir.path;
    for (const auto& c : cases) {
        if (c.tmpdir) ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
        else ::unsetenv("TMPDIR");
        std::string here(PATH_MAX, '\0');
        ASSERT_NE(::getcwd(here.data(), here.size()), nullptr);
        ASSERT_EQ(::chdir(from.c_str()), 0);
        const std::string got = files::temporaryFolder();
        ASSERT_EQ(::chdir(here.c_str()), 0);
        EXPECT_EQ(got, c.expected) << c.tmpdir.value_or("(unset)");
    }
    if (was) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

TEST(Files, AtomicWriteSyncsTheFileBeforeTheRenameAndTheFolderAfterIt) {
    TempDir dir;
    const std::string path = dir / "deleted.json";
    ASSERT_TRUE(files::atomicWrite(path, "old"));
    {
        std::lock_guard g(g_syncMutex);
        g_watched = path;
        g_syncs.clear();
    }
    ASSERT_TRUE(files::atomicWrite(path, std::vector<std::string_view>{"n", "ew"}));
    std::vector<Sync> syncs;
    {
        std::lock_guard g(g_syncMutex);
        g_watched.clear();
        syncs.swap(g_syncs);
    }
    ASSERT_EQ(syncs.size(), 2u);
    // The new content is on disk under its temporary name while the old one still stands...
    EXPECT_EQ(syncs[0].synced.rfind(dir.path + "/", 0), 0u) << syncs[0].synced;
    EXPECT_NE(syncs[0].synced, path);
    EXPECT_EQ(syncs[0].watchedHeld, "old");
    // ...and the folder is synced once the name points at it.
    EXPECT_EQ(syncs[1].synced, dir.path);
    EXPECT_EQ(syncs[1].watchedHeld, "new");
}

TEST(Files, CopyFileMakesANewCopyOfARegularFileOnly) {
    TempDir dir;
    for (std::size_t size : {0ul, 1ul, 4096ul, 3 * 65536ul + 17}) {
        const std::string bytes(size, 'b');
        ASSERT_TRUE(files::atomicWrite(dir / "src", bytes));
        files::removeFile(dir / "copy");
        EXPECT_EQ(files::copyFile(dir / "src", dir / "copy"), size);
        EXPECT_EQ(files::readFile(dir / "copy"), bytes) << size;
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Never over an existing file: what is there stays.
    ASSERT_TRUE(files::atomicWrite(dir / "taken", "mine"));
    EXPECT_THROW(files::copyFile(dir / "src", dir / "taken"), std::system_error);
    EXPECT_EQ(files::readFile(dir / "taken"), "mine");

    // A FIFO (which would block a reader), a folder and a missing file are refused, and no copy is left.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ::mkdir((dir / "folder").c_str(), 0700);
    for (const char* from : {"fifo", "folder", "missing"}) {
        EXPECT_THROW(files::copyFile(dir / from, dir / "out"), std::system_error) << from;
        EXPECT_FALSE(files::exists(dir / "out")) << from;
    }
}

// The failure says which side failed: the file to copy, or the copy.
TEST(Files, CopyFileSaysWhetherTheCopyOrTheFileFailed) {
    TempDir dir;
    ASSERT_TRUE(files::atomicWrite(dir / "src", "bytes"));
    ASSERT_TRUE(files::atomicWrite(dir / "taken", "mine"));
    struct Case {
        std::string from, to;
        bool writing;
    };
    for (const auto& c : std::vector<Case>{
             {"missing", "out", false},
             {".", "out", false},
             {"src", "taken", true},
             {"src", "nowhere/out", true},
         }) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        try {
            files::copyFile(dir / c.from, dir / c.to);
            ADD_FAILURE() << "copied";
        } catch (const files::CopyError& e) {
            EXPECT_EQ(e.writing, c.writing);
        }
    }
}
