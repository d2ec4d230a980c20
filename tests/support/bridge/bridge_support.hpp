#pragma once
// Running the built tarrow_mcp as a process inside a temporary bundle, talking
// to it through raw pipes.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarrow::mcp::testing {

// How long a process test waits for what must come: room for a sanitizer build
// on a machine loaded many times over. A passing test never waits this long;
// only checks that nothing comes wait a set time.
constexpr double kPatience = 60;

// The fake host app's support name, and the bridge's own answers.
extern const std::string kSupport;
extern const std::string kSwitchedOff;
std::string errorLine(const std::string& id, const std::string& message);
// Lines whose order does not matter.
std::multiset<std::string> asSet(const std::vector<std::string>& lines);
// A line read as JSON, for answers whose member order is no part of what they
// say (a discarded value when there is no line or it is not JSON).
nlohmann::json asJSON(const std::optional<std::string>& line);

// A private temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string buildDir();
std::string readWhole(const std::string& path);
void writeWhole(const std::string& path, const std::string& bytes);
void copyExecutable(const std::string& from, const std::string& to);

// <root>/Tarrow.app/Contents/{Info.plist, MacOS/tarrow_mcp, MacOS/Tarrow}, plus
// the user's data and config folders the bridge is pointed at.
struct Bundle {
    explicit Bundle(const std::string& root);
    std::string app;       // <root>/Tarrow.app
    std::string bridge;    // the tarrow_mcp copy
    std::string hostExe;   // where the host executable goes
    std::string dataHome;  // XDG_DATA_HOME
    std::string configHome;

    // Info.plist with these keys (none: no file at all).
    void writeInfoPlist(const std::map<std::string, std::string>& strings);
    void installFakeHost();
    std::string apiFile(const std::string& supportName) const;
    void setAIAppsEnabled(const std::string& supportName, bool on);
    // The environment a test process starts with: ours without TARROW_* and
    // XDG_*, HOME and the XDG folders pointing into the root.
    std::map<std::string, std::string> environment() const;
};

// A child process with pipes on its three standard streams.
class Child {
public:
    Child(const std::string& path, const std::vector<std::string>& argv,
          const std::map<std::string, std::string>& env, bool closeOutputAtOnce = false);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }
    void send(const std::string& bytes);
    void closeInput();
    // The next line of standard output (without its line feed), or nullopt at
    // the time limit or at the end of output.
    std::optional<std::string> readLine(double seconds = kPatience);
    // Every line until the end of output.
    std::vector<std::string> readAllLines(double seconds = kPatience);
    // Everything written on standard output so far (raw).
    std::string rawOutput();
    // Everything written on standard error; once the process has exited, all of
    // it: the stream's own pipe can still hold what it wrote last.
    std::string errorOutput();
    // Whether standard error holds `text` within `seconds`: it comes through a
    // pipe of its own, so it can trail what standard output already said.
    bool errorSays(const std::string& text, double seconds = kPatience);
    // Exit status, or nullopt when the process did not exit in time.
    std::optional<int> waitExit(double seconds);
    void kill();

private:
    void pump(int fd, std::string& into);

    int pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_buffer_, err_buffer_;
    std::size_t consumed_ = 0;
    bool outClosed_ = false, errClosed_ = false;
    std::optional<int> status_;
    std::thread outReader_, errReader_;
};

// Whether something exists at `path` within `seconds`.
bool waitForFile(const std::string& path, double seconds);
// The endpoint file's pid once the file names one, or nullopt after `seconds`.
std::optional<int> waitForHostPid(const std::string& apiFile, double seconds);
// Kills pid only while it still runs `executable` (a pid may have been reused).
void killProcess(int pid, const std::string& executable);

}  // namespace tarrow::mcp::testing
