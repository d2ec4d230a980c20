/*
 * Lays out a throwaway app bundle with its own data and config folders, then runs programs from it
 * as child processes driven over pipes. Bundle prepares the files and the environment that Child
 * is started with. In Child, a reader thread per open output stream fills a buffer under one
 * shared mutex, and the reading calls sleep on one condition variable until a buffer grows or its
 * stream ends. The free functions at the end poll for what other processes leave on disk, with a
 * deadline.
 */
#include "support/bridge/bridge_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

extern char** environ;

namespace tarrow::mcp::testing {

namespace fs = std::filesystem;

const std::string kSupport = "com.example.host";
const std::string kSwitchedOff =
    "AI apps are switched off in Tarrow. Turn on Allow AI Apps in Tarrow > Settings > AI Apps, then try again.";

std::string errorLine(const std::string& id, const std::string& message) {
    // The id goes in as raw JSON, so a string id must bring its own quotes: 7 gives "id":7. The
    // message is quoted and escaped by dump().
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32000,"message":)" + nlohmann::json(message).dump() + "}}";
}

std::multiset<std::string> asSet(const std::vector<std::string>& lines) { return {lines.begin(), lines.end()}; }

nlohmann::json asJSON(const std::optional<std::string>& line) {
    if (!line) return nlohmann::json::value_t::discarded;
    return nlohmann::json::parse(*line, nullptr, false);
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarrow-bridge-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string must be writable and is stored only
    // afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

std::string buildDir() {
    const char* dir = std::getenv("TARROW_BUILD_DIR");
    if (!dir || !*dir) throw std::runtime_error("TARROW_BUILD_DIR is not set (run through ctest)");
    return dir;
}

std::string readWhole(const std::string& path) {
    // A file that cannot be opened reads as an empty string; waitForHostPid counts on that while
    // the file is not there yet.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeWhole(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void copyExecutable(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
}

// app must stay the first member, since the two paths after it are built from it. A new bundle has
// the bridge but neither an Info.plist nor a host; tests add those.
Bundle::Bundle(const std::string& root)
    : app(root + "/Tarrow.app"),
      bridge(app + "/Contents/MacOS/tarrow_mcp"),
      hostExe(app + "/Contents/MacOS/Tarrow"),
      dataHome(root + "/data"),
      configHome(root + "/config") {
    copyExecutable(buildDir() + "/tarrow_mcp", bridge);
    fs::create_directories(dataHome);
    fs::create_directories(configHome);
}

void Bundle::writeInfoPlist(const std::map<std::string, std::string>& strings) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "\t<key>CFBundleExecutable</key>\n\t<string>Tarrow</string>\n"
        "\t<key>LSUIElement</key>\n\t<true/>\n";
    // Keys and values are pasted in unescaped, so they must already be valid XML text.
    for (const auto& [k, v] : strings) xml += "\t<key>" + k + "</key>\n\t<string>" + v + "</string>\n";
    xml += "</dict>\n</plist>\n";
    writeWhole(app + "/Contents/Info.plist", xml);
}

void Bundle::installFakeHost() { copyExecutable(buildDir() + "/tests/fake_mcp_host", hostExe); }

std::string Bundle::apiFile(const std::string& supportName) const {
    return dataHome + "/" + supportName + "/local-api.json";
}

void Bundle::setAIAppsEnabled(const std::string& supportName, bool on) {
    writeWhole(configHome + "/" + supportName + "/preferences.json",
               nlohmann::json{{"aiAppsEnabled", on}}.dump());
}

std::map<std::string, std::string> Bundle::environment() const {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string name = entry.substr(0, eq);
        // rfind with position 0 matches only at the start of the name. Dropping these keeps
        // settings of the surrounding run from reaching the child.
        if (name.rfind("TARROW_", 0) == 0 || name.rfind("XDG_", 0) == 0 || name.rfind("FAKE_", 0) == 0) continue;
        env[name] = entry.substr(eq + 1);
    }
    // The parent of the data folder is the bundle's root: /tmp/x/data gives /tmp/x.
    env["HOME"] = fs::path(dataHome).parent_path().string();
    env["XDG_DATA_HOME"] = dataHome;
    env["XDG_CONFIG_HOME"] = configHome;
    return env;
}

Child::Child(const std::string& path, const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env, bool closeOutputAtOnce) {
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps the original descriptors out of the child; the dup2 copies on 0, 1 and 2
    // stay open. Otherwise the child would hold the write end of its own input and never see it
    // end.
    if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    // Pointers are taken only once all strings are in place, because a growing vector moves them.
    // Both arrays must end with a null pointer.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy) args.push_back(s.data());
    args.push_back(nullptr);

    int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, args.data(), envp.data());
    // The child's ends are closed on this side too, or the readers would never see the end of
    // output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
    err_ = errPipe[0];
    // A constructor that throws gets no destructor call, so the remaining ends are closed by hand,
    // before any thread starts.
    if (rc != 0) {
        ::close(in_);
        ::close(out_);
        ::close(err_);
        throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
    }
    if (closeOutputAtOnce) {
        // Nobody reads: the child's writes meet a broken pipe.
        ::close(out_);
        out_ = -1;
        // Makes readLine return at once instead of waiting for output that no thread collects.
        outClosed_ = true;
    } else {
        outReader_ = std::thread([this] { pump(out_, out_buffer_); });
    }
    errReader_ = std::thread([this] { pump(err_, err_buffer_); });
}

Child::~Child() {
    closeInput();
    // Closing the input asks the child to end, and a single check follows before it is killed. The
    // readers are joined before their descriptors are closed, so neither reads from a closed or
    // reused number.
    if (!waitExit(0)) {
        kill();
        waitExit(5);
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    if (out_ >= 0) ::close(out_);
    ::close(err_);
}

void Child::pump(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
        // Reads without the lock, so tests can use the buffers while this blocks.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        // End of stream and read errors both end the pump; the buffer's address tells which
        // stream's flag to set.
        if (n <= 0) {
            (&into == &out_buffer_ ? outClosed_ : errClosed_) = true;
            changed_.notify_all();
            return;
        }
        into.append(buf, std::size_t(n));
        changed_.notify_all();
    }
}

void Child::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("write to child failed");
        }
        // A pipe may take only part of the bytes; the next round sends the rest.
        done += std::size_t(n);
    }
}

void Child::closeInput() {
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
}

std::optional<std::string> Child::readLine(double seconds) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // The buffer is never trimmed, so rawOutput still has everything. With "ab\ncd\n", the
        // first call returns "ab" and moves consumed_ to 3, the second returns "cd" and moves it
        // to 6.
        auto nl = out_buffer_.find('\n', consumed_);
        if (nl != std::string::npos) {
            std::string line = out_buffer_.substr(consumed_, nl - consumed_);
            consumed_ = nl + 1;
            return line;
        }
        // Checked after the search, so lines already buffered still come out once the stream has
        // ended. Text without a final line feed is not returned.
        if (outClosed_) return std::nullopt;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
}

std::vector<std::string> Child::readAllLines(double seconds) {
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        // All lines share one deadline; once it has passed, a wait of 0 still hands out lines
        // already buffered.
        auto line = readLine(left > 0 ? left : 0);
        if (!line) return lines;
        lines.push_back(*line);
    }
}

std::string Child::rawOutput() {
    std::lock_guard lock(mutex_);
    return out_buffer_;
}

std::string Child::errorOutput() {
    std::unique_lock lock(mutex_);
    // status_ is set only by waitExit, so call that first to get the complete text; before that,
    // this returns what has arrived so far.
    if (status_) changed_.wait_for(lock, std::chrono::duration<double>(kPatience), [&] { return errClosed_; });
    return err_buffer_;
}

bool Child::errorSays(const std::string& text, double seconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return err_buffer_.find(text) != std::string::npos; });
}

std::optional<int> Child::waitExit(double seconds) {
    // A child can be reaped only once, so the status is kept for later calls.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Death by signal is reported as 128 plus its number: SIGKILL, 9, gives 137, while a
            // plain exit with 3 gives 3.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Child::kill() {
    // Once the child is reaped, its pid may belong to another process.
    if (!status_) ::kill(pid_, SIGKILL);
}

bool waitForFile(const std::string& path, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::error_code ec;
        if (fs::exists(path, ec)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<int> waitForHostPid(const std::string& apiFile, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // A missing or half-written file parses to a discarded value, which is no object, so the
        // loop tries again.
        auto doc = nlohmann::json::parse(readWhole(apiFile), nullptr, false);
        if (doc.is_object() && doc.contains("pid") && doc["pid"].is_number_integer()) return doc["pid"].get<int>();
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void killProcess(int pid, const std::string& executable) {
    // kill() takes 0 and negative numbers as process groups, not as one process.
    if (pid <= 0) return;
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    // The /proc link holds a resolved path, so symlinks in the expected one are resolved before
    // comparing. A process that is gone sets ec and is skipped.
    if (!ec && exe == fs::weakly_canonical(executable, ec)) ::kill(pid, SIGKILL);
}

}  // namespace tarrow::mcp::testing
