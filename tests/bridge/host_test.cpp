// Host discovery, launch and relay inside the test process, in fake time, with
// the operating system's answers scripted and the host API a real HTTP server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <map>
#include <set>

#include "bridge/bridge.hpp"
#include "support/bridge/bridge_support.hpp"
#include "fakes/fake_mcp_host.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace tarrow::mcp {
namespace {

using fakes::Fault;
using fakes::FakeMcpHost;
using fakes::Reply;
using nlohmann::json;
using testing::errorLine;
using testing::kSwitchedOff;

// Runs a real Bridge in the test process while a Rig plays the operating system: its callbacks
// answer from tables of processes, launches and thread budget that the tests edit. A test puts an
// endpoint record and preferences into a temporary folder, then looks for the host, answers a line
// locally or relays one to a fake HTTP host, and compares output, log and launch count. Callbacks
// and tests share the tables under one mutex. Fake time either runs by itself or is moved by hand;
// by hand, a test waits until the bridge sleeps before it advances the clock.
constexpr int kHostPid = 4242;

// These texts are compared letter by letter inside the JSON-RPC errors, so a change of wording in
// the bridge has to be made here too.
const std::string kDidNotStart = "Tarrow didn't start. Open Tarrow, then try again.";
const std::string kCannotListen =
    "Tarrow is open but couldn't open its AI connection, because the ports it uses are taken by other apps. "
    "Quit Tarrow and open it again.";
// For a request that was delivered and then lost its connection: the host may have acted on it, so
// it is not sent again. kStopped below is for a connection that could not be made, where nothing
// was delivered.
const std::string kDropped =
    "Tarrow closed while working on that, so it may or may not have happened. Open Tarrow and check before "
    "trying again.";
const std::string kStopped =
    "Tarrow stopped answering. Check it's open and Allow AI Apps is on in Tarrow > Settings > AI Apps.";

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the system choose a free one. getsockname reads which
    // one it was, and closing the socket leaves it without a listener.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// One bridge with a scripted operating system: which pids live, what their
// executables are, and what a launch does.
struct Rig {
    // First member and so destroyed last: the folder outlives the bridge that reads files in it.
    testing::TempDir dir;
    Settings settings;
    std::mutex mutex;
    std::map<int, std::optional<std::string>> processes;  // live pid -> executable (nullopt: unreadable)
    std::set<int> othersProcesses;                       // live pids of another user
    // Counts threads that were really started, so tests can show that workers are reused.
    int threadsStarted = 0;
    int threadBudget = -1;  // threads that can still be made (-1: any number)
    std::vector<std::string> out;
    std::string err;
    int launches = 0;
    std::vector<std::string> launchedPaths;
    // Stands for what a launch brings about, such as a host that appears in the process table.
    // Empty means the launch works but nothing comes up.
    std::function<void()> onLaunch;
    bool launchStarts = true;  // false: there is nothing to start
    // Last member, because its callbacks use the mutex and the tables above.
    std::unique_ptr<Bridge> bridge;

    explicit Rig(bool sandbox = false, int maxLinesInFlight = 64) {
        settings.appPath = dir / "Tarrow.app";
        settings.bundleID = "com.example.host";
        settings.sandboxMode = sandbox;
        settings.supportName = sandbox ? "com.example.host.sandbox" : "com.example.host";
        settings.localAPIFile = dir / ("data/" + settings.supportName + "/local-api.json");
        settings.preferencesFile = dir / ("config/" + settings.supportName + "/preferences.json");
        settings.hostVersion = "4.2";
        settings.maxLinesInFlight = maxLinesInFlight;
        System sys;
        // The callbacks lock because the bridge calls them from its own threads while the test
        // edits the tables.
        sys.isAlive = [this](int pid) {
            std::lock_guard lock(mutex);
            return processes.count(pid) > 0;
        };
        // Gives nullopt both for a dead pid and for a live one whose path cannot be read; isAlive
        // and isOwnUsersProcess tell the two apart.
        sys.executablePath = [this](int pid) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            auto it = processes.find(pid);
            return it == processes.end() ? std::nullopt : it->second;
        };
        sys.isOwnUsersProcess = [this](int pid) {
            std::lock_guard lock(mutex);
            return processes.count(pid) > 0 && othersProcesses.count(pid) == 0;
        };
        sys.startThread = [this](std::function<void()> body) {
            {
                std::lock_guard lock(mutex);
                // A spent budget refuses the thread, as a system out of threads would. At -1
                // neither this test nor the next one applies, so the number stays unlimited.
                if (threadBudget == 0) return false;
                if (threadBudget > 0) --threadBudget;
                ++threadsStarted;
            }
            // Nobody joins the thread; tests that need its work finished call waitIdle() on the
            // bridge.
            std::thread(std::move(body)).detach();
            return true;
        };
        sys.launch = [this](const std::string& path, const std::vector<std::string>& args) {
            std::function<void()> action;
            {
                std::lock_guard lock(mutex);
                ++launches;
                launchedPaths.push_back(path);
                // The host is to be started without arguments.
                EXPECT_TRUE(args.empty());
                if (!launchStarts) return false;
                // Copied under the lock but run after it is released: the hooks call hostLives(),
                // which takes the same mutex and would deadlock.
                action = onLaunch;
            }
            if (action) action();
            return true;
        };
        sys.writeOut = [this](std::string_view bytes) {
            std::lock_guard lock(mutex);
            // One entry per write, so comparing the list also shows that a message and its line
            // feed go out in one call.
            out.emplace_back(bytes);
        };
        sys.writeErr = [this](std::string_view bytes) {
            std::lock_guard lock(mutex);
            err.append(bytes);
        };
        bridge = std::make_unique<Bridge>(settings, sys);
    }
    // Ends the bridge first, while the tables and the folder it uses still exist.
    ~Rig() { bridge.reset(); }

    void hostLives(int pid, std::optional<std::string> exe) {
        std::lock_guard lock(mutex);
        processes[pid] = std::move(exe);
    }
    // The usual host: an executable inside the bundle that the settings name.
    void hostLives(int pid = kHostPid) { hostLives(pid, settings.appPath + "/Contents/MacOS/Tarrow"); }
    // Removes the process only. The endpoint file stays behind, as after a host that ended without
    // cleaning up.
    void hostQuits(int pid = kHostPid) {
        std::lock_guard lock(mutex);
        processes.erase(pid);
    }
    void writeEndpoint(const std::string& record) {
        platform::files::makeDirectories(dir / ("data/" + settings.supportName));
        // In a helper, ASSERT returns from the helper alone; the test goes on, already marked as
        // failed.
        ASSERT_TRUE(platform::files::atomicWrite(settings.localAPIFile, record));
    }
    // Writes the record only. For the host to count as open, its pid must also be in the process
    // table.
    void listening(int port, const std::string& key, int pid = kHostPid) {
        writeEndpoint(FakeMcpHost::listeningRecord(port, key, pid));
    }
    void setPreferences(const std::string& text) {
        platform::files::makeDirectories(dir / ("config/" + settings.supportName));
        ASSERT_TRUE(platform::files::atomicWrite(settings.preferencesFile, text));
    }
    void allowAIApps(bool on = true) { setPreferences(json{{"aiAppsEnabled", on}}.dump()); }

    std::vector<std::string> output() {
        std::lock_guard lock(mutex);
        return out;
    }
    std::string errors() {
        std::lock_guard lock(mutex);
        return err;
    }
    int launchCount() {
        std::lock_guard lock(mutex);
        return launches;
    }
    // Turns the outcome into a value: nullopt means an endpoint came back. Exceptions of other
    // types pass through and fail the test.
    std::optional<Unreachable> ensureFails() {
        try {
            bridge->ensureHostRunning();
            return std::nullopt;
        } catch (const UnreachableError& e) {
            return e.kind;
        }
    }
};

class HostTest : public ::testing::Test {
protected:
    // Sleeps then move the fake clock instead of taking real time. Tests that must act in the
    // middle of a wait turn this off.
    void SetUp() override { clock->setAutoAdvance(true); }
    platform::FakeClockScope clock;
};

// ---- endpoint file, preference and host check ----

TEST_F(HostTest, EndpointFileFormsAndShapes) {
    struct Case {
        std::optional<std::string> file;  // nullopt: no file
        std::optional<HostEndpoint> endpoint;
        // nullopt: no failed record was read. 0: there was one, but without a usable pid.
        std::optional<int> failedPid;
    };
    // The value failed counts only as a real true, and then it outweighs port and key. A bad pid
    // merely becomes 0, while a bad port or key voids the record; ports run from 1 to 65535. The
    // pid 4294967297 is 2^32 + 1, which a cut to 32 bits would turn into 1, a real process.
    const std::vector<Case> cases = {
        {R"({"port":5000,"key":"k1","pid":77})", HostEndpoint{5000, "k1", 77}, std::nullopt},
        {R"({"port":5000,"key":"k1","pid":77,"failed":false,"extra":[1]})", HostEndpoint{5000, "k1", 77}, std::nullopt},
        {R"({"port":5000,"key":"k1"})", HostEndpoint{5000, "k1", 0}, std::nullopt},
        {R"({"port":5000,"key":"k1","pid":"77"})", HostEndpoint{5000, "k1", 0}, std::nullopt},
        {R"({"port":5000,"key":"k1","pid":4294967297})", HostEndpoint{5000, "k1", 0}, std::nullopt},
        {R"({"port":5000,"key":"","pid":77})", HostEndpoint{5000, "", 77}, std::nullopt},
        {R"({"failed":true,"pid":88})", std::nullopt, 88},
        {R"({"failed":true,"port":5000,"key":"k1","pid":88})", std::nullopt, 88},
        {R"({"failed":true})", std::nullopt, 0},
        {R"({"failed":true,"pid":7.5})", std::nullopt, 0},
        {R"({"failed":"yes","port":5000,"key":"k1","pid":77})", HostEndpoint{5000, "k1", 77}, std::nullopt},
        {R"({"port":"5000","key":"k1","pid":77})", std::nullopt, std::nullopt},
        {R"({"port":5000.5,"key":"k1","pid":77})", std::nullopt, std::nullopt},
        {R"({"port":0,"key":"k1","pid":77})", std::nullopt, std::nullopt},
        {R"({"port":65536,"key":"k1","pid":77})", std::nullopt, std::nullopt},
        {R"({"port":5000,"key":7,"pid":77})", std::nullopt, std::nullopt},
        {R"({"port":5000,"pid":77})", std::nullopt, std::nullopt},
        // A key that would add header lines of its own is not a key.
        {R"({"port":5000,"key":"k\r\nX-Other: 1","pid":77})", std::nullopt, std::nullopt},
        {R"([{"port":5000,"key":"k1","pid":77}])", std::nullopt, std::nullopt},
        {"not json", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    Rig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.value_or("<no file>"));
        // A failed record first: every read starts by forgetting it.
        rig.writeEndpoint(R"({"failed":true,"pid":1})");
        rig.bridge->readLocalAPI();
        if (c.file) rig.writeEndpoint(*c.file);
        else platform::files::removeFile(rig.settings.localAPIFile);
        // Both results come from this one read: the endpoint as its return value, and the failed
        // pid, which the bridge remembers.
        auto endpoint = rig.bridge->readLocalAPI();
        EXPECT_EQ(endpoint.has_value(), c.endpoint.has_value());
        if (endpoint && c.endpoint) {
            EXPECT_EQ(endpoint->port, c.endpoint->port);
            EXPECT_EQ(endpoint->key, c.endpoint->key);
            EXPECT_EQ(endpoint->pid, c.endpoint->pid);
        }
        EXPECT_EQ(rig.bridge->failedPidForTesting(), c.failedPid);
    }
}

TEST_F(HostTest, AIAppsPreferenceReadsAsTheHostWroteIt) {
    // Numbers count as on unless they are zero, negative ones and fractions included. Text, null
    // and arrays count as off even where they spell true, and so does a file that cannot be
    // parsed.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, false},
        {R"({"aiAppsEnabled":true})", true},
        {R"({"aiAppsEnabled":false})", false},
        {R"({"aiAppsEnabled":1})", true},
        {R"({"aiAppsEnabled":-3})", true},
        {R"({"aiAppsEnabled":0})", false},
        {R"({"aiAppsEnabled":0.25})", true},
        {R"({"aiAppsEnabled":0.0})", false},
        {R"({"aiAppsEnabled":"true"})", false},
        {R"({"aiAppsEnabled":null})", false},
        {R"({"aiAppsEnabled":[true]})", false},
        {R"({"other":true})", false},
        {R"([{"aiAppsEnabled":true}])", false},
        {"true", false},
        {"{broken", false},
    };
    Rig rig;
    for (const auto& [file, enabled] : cases) {
        SCOPED_TRACE(file.value_or("<no file>"));
        if (file) rig.setPreferences(*file);
        else platform::files::removeFile(rig.settings.preferencesFile);
        EXPECT_EQ(rig.bridge->readAIAppsEnabled(), enabled);
    }
}

// Either file could be put there by anyone who can write to the folder or the
// file: only a regular file of the user's own that nobody else may write counts.
TEST_F(HostTest, FilesCountOnlyWhenTheUserAloneCanWriteThem) {
    struct Case {
        const char* name;
        mode_t mode;
        bool otherOwner;
        bool read;
    };
    // The write bits of group and others decide, not the read bits: 0664 and 0646 each hold one
    // such bit and are refused, while 0444 holds none and passes.
    const std::vector<Case> cases = {
        {"0644", 0644, false, true},
        {"0600", 0600, false, true},
        {"0444", 0444, false, true},
        {"group may write", 0664, false, false},
        {"others may write", 0646, false, false},
        {"another user's", 0644, true, false},
    };
    Rig rig;
    rig.hostLives();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && ::geteuid() != 0) continue;  // only root can give a file away
        // Written again in each round, because the last one removed the files and a fresh file
        // must get this round's mode.
        rig.listening(5000, "k");
        rig.allowAIApps();
        for (const auto& path : {rig.settings.localAPIFile, rig.settings.preferencesFile}) {
            // Set outright, so the umask of the test run has no say in the mode.
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
            if (c.otherOwner) {
                ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
            }
        }
        EXPECT_EQ(rig.bridge->readLocalAPI().has_value(), c.read);
        // The host process is alive throughout, but its pid is known from the record alone. A
        // refused record therefore means a closed host.
        EXPECT_EQ(rig.bridge->hostIsOpen(), c.read);
        EXPECT_EQ(rig.bridge->readAIAppsEnabled(), c.read);
        for (const auto& path : {rig.settings.localAPIFile, rig.settings.preferencesFile})
            platform::files::removeFile(path);
    }
}

TEST_F(HostTest, AFIFOInPlaceOfAFileIsNeverWaitedOn) {
    Rig rig;
    rig.hostLives();
    platform::files::makeDirectories(rig.dir / ("data/" + rig.settings.supportName));
    platform::files::makeDirectories(rig.dir / ("config/" + rig.settings.supportName));
    ASSERT_EQ(::mkfifo(rig.settings.localAPIFile.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(rig.settings.preferencesFile.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer comes. On a thread of its own,
    // such a block becomes a failure instead of a test that hangs.
    auto reads = std::async(std::launch::async, [&] {
        return std::make_tuple(rig.bridge->hostIsOpen(), rig.bridge->readLocalAPI().has_value(),
                               rig.bridge->readAIAppsEnabled(),
                               rig.bridge->answerLocally(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    });
    if (reads.wait_for(std::chrono::seconds(3)) == std::future_status::timeout) {
        ADD_FAILURE() << "a read waited for a writer";
        // Writers that come and go let the blocked reads end.
        for (int i = 0; i < 8 && reads.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout; ++i) {
            for (const auto& path : {rig.settings.localAPIFile, rig.settings.preferencesFile}) {
                // Without O_NONBLOCK this open would itself wait for a reader; with it, the call
                // fails at once when none is there.
                int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
        }
    }
    // A FIFO counts as no file at all: no open host, no endpoint, AI apps off. The ping is still
    // answered, since a local answer needs neither file.
    EXPECT_EQ(reads.get(), std::make_tuple(false, false, false, true));
    rig.bridge->waitIdle();
    EXPECT_EQ(rig.output(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n"});
}

// The endpoint file is read for every relayed line: its record is decoded
// again only when the file is another one or was changed.
TEST(UserFile, DecodesAgainOnlyWhenTheFileChanged) {
    testing::TempDir dir;
    const std::string path = dir / "local-api.json";
    int decodes = 0;
    // The decoder gets a null document when there is no file that counts.
    UserFile<std::string> file(path, [&](const json* doc) {
        ++decodes;
        return doc ? doc->dump() : std::string("none");
    });
    EXPECT_EQ(*file.read(), "none");
    // Taken after the first read, so the test does not depend on how often a missing file is
    // decoded.
    const int atStart = decodes;
    ASSERT_TRUE(platform::files::atomicWrite(path, R"({"a":1})"));
    EXPECT_EQ(*file.read(), R"({"a":1})");
    EXPECT_EQ(*file.read(), R"({"a":1})");
    // The second read of the unchanged file was served from the value decoded before.
    EXPECT_EQ(decodes, atStart + 1);

    // Replaced by a file of the same size: another inode.
    ASSERT_TRUE(platform::files::atomicWrite(path, R"({"a":2})"));
    EXPECT_EQ(*file.read(), R"({"a":2})");
    // Written in place with the same size: another modification time.
    timespec past[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    EXPECT_EQ(*file.read(), R"({"a":2})");
    // Three decodes so far: the first content, the replaced file, and the same content under a new
    // modification time.
    EXPECT_EQ(decodes, atStart + 3);
    {
        int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Offset 5 is the digit in {"a":2}, so the size and the inode stay as they are.
        ASSERT_EQ(::pwrite(fd, "3", 1, 5), 1);
        ::close(fd);
    }
    // No read happens between here and the next utimensat, so the reader meets only the stamp of
    // 2000 seconds and decodes once.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    timespec later[2] = {{2000, 0}, {2000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    EXPECT_EQ(*file.read(), R"({"a":3})");
    EXPECT_EQ(decodes, atStart + 4);

    // Permissions are checked at every read, whatever was decoded before.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(*file.read(), "none");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(*file.read(), R"({"a":3})");
    // Neither the refusal nor the return to 0644 cost a decode: the value was kept while the file
    // did not count, and a change of mode alone does not make it stale.
    EXPECT_EQ(decodes, atStart + 4);
    platform::files::removeFile(path);
    EXPECT_EQ(*file.read(), "none");
}

TEST_F(HostTest, HostCheckNeedsALiveProcessInsideTheBundleLayout) {
    Rig rig;
    // The path has to end in /Contents/MacOS/Tarrow in exactly that case, with a bundle folder
    // before it. Where the bundle lies does not matter, so pid 15 under /x passes and pid 16, a
    // bare name, does not.
    rig.hostLives(10, "/Applications/Tarrow.app/Contents/MacOS/Tarrow");
    rig.hostLives(11, std::nullopt);  // path unreadable, one of ours: counts as the host
    rig.hostLives(12, "/usr/bin/python3");
    rig.hostLives(13, "/Applications/Tarrow.app/Contents/MacOS/tarrow");
    // The executable was replaced by an update while the host runs.
    rig.hostLives(14, "/Applications/Tarrow.app/Contents/MacOS/Tarrow (deleted)");
    rig.hostLives(15, "/x/Contents/MacOS/Tarrow");
    rig.hostLives(16, "Tarrow");
    rig.hostLives(17, "/usr/bin/python3 (deleted)");
    rig.hostLives(18, "/x/Contents/MacOS/Tarrow (deleted) (deleted)");
    // Another user's process, or a kernel thread: its path is never readable.
    rig.hostLives(19, std::nullopt);
    rig.othersProcesses.insert(19);
    // Pids 0 and -1 are refused although the table lists them as live with a fitting path.
    rig.hostLives(0, "/x/Contents/MacOS/Tarrow");
    rig.hostLives(-1, "/x/Contents/MacOS/Tarrow");
    const std::map<int, bool> expected = {{10, true},  {11, true},  {12, false}, {13, false}, {14, true},
                                          {15, true},  {16, false}, {17, false}, {18, false}, {19, false},
                                          {0, false},  {-1, false}, {99, false}};
    for (const auto& [pid, isHost] : expected) EXPECT_EQ(rig.bridge->isHostApp(pid), isHost) << pid;

    // hostIsOpen looks only at the pid: a failed record of a live host counts as open.
    rig.hostLives();
    rig.writeEndpoint(FakeMcpHost::failedRecord(kHostPid));
    EXPECT_TRUE(rig.bridge->hostIsOpen());
    rig.writeEndpoint(R"({"port":1,"key":"k"})");
    // The usual host is alive, but without a pid in the record nothing links the two.
    EXPECT_FALSE(rig.bridge->hostIsOpen());
    rig.writeEndpoint(FakeMcpHost::listeningRecord(1, "k", kHostPid));
    rig.hostQuits();
    EXPECT_FALSE(rig.bridge->hostIsOpen());
}

// ---- ensureHostRunning ----

TEST_F(HostTest, EnsureHostRunningOutcomes) {
    enum class Launch { nothing, listens, failsLive, cannotStart };
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool hostAlive;
        std::optional<bool> aiApps;  // nullopt: no preference file
        bool sandbox;
        Launch launch;
        // What stopped the bridge, as the kind carried by UnreachableError.
        std::optional<Unreachable> failure;  // nullopt: an endpoint comes back
        int launches;
        double seconds;  // fake time spent
    };
    // Named for the form of the record, not for the process: the dead-host cases use the same text
    // with no such pid in the table.
    const std::string live = FakeMcpHost::listeningRecord(5000, "k", kHostPid);
    const std::string failed = FakeMcpHost::failedRecord(kHostPid);
    // The order of the checks shows here. A record with a live host decides first, whatever the
    // preference says: it gives an endpoint, or cannotListen in its failed form. After that,
    // sandbox mode or AI apps being off ends the attempt without a launch. Only then is the host
    // started and waited for, up to 40 seconds.
    const std::vector<Case> cases = {
        {"listening host", live, true, true, false, Launch::nothing, std::nullopt, 0, 0},
        {"listening host, AI apps off", live, true, false, false, Launch::nothing, std::nullopt, 0, 0},
        {"listening host, sandbox", live, true, std::nullopt, true, Launch::nothing, std::nullopt, 0, 0},
        {"failed form, live host", failed, true, true, false, Launch::nothing, Unreachable::cannotListen, 0, 0},
        {"failed form, dead pid, AI off", failed, false, false, false, Launch::nothing, Unreachable::switchedOff, 0, 0},
        {"failed form, dead pid, AI on", failed, false, true, false, Launch::listens, std::nullopt, 1, 0},
        {"failed form without pid", R"({"failed":true})", true, std::nullopt, false, Launch::nothing,
         Unreachable::switchedOff, 0, 0},
        {"dead listening host, AI off", live, false, false, false, Launch::nothing, Unreachable::switchedOff, 0, 0},
        {"no file, no preference", std::nullopt, false, std::nullopt, false, Launch::nothing, Unreachable::switchedOff, 0, 0},
        {"no file, sandbox", std::nullopt, false, true, true, Launch::nothing, Unreachable::switchedOff, 0, 0},
        {"no file, host comes up", std::nullopt, false, true, false, Launch::listens, std::nullopt, 1, 0},
        {"no file, host fails to listen", std::nullopt, false, true, false, Launch::failsLive, Unreachable::cannotListen, 1, 0},
        {"no file, host never comes", std::nullopt, false, true, false, Launch::nothing, Unreachable::didNotStart, 1, 40},
        // No host installed: nothing can come up, so nothing is waited for.
        {"no file, nothing to start", std::nullopt, false, true, false, Launch::cannotStart, Unreachable::didNotStart, 1, 0},
        {"record without pid never accepted", R"({"port":5000,"key":"k"})", true, true, false, Launch::nothing,
         Unreachable::didNotStart, 1, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, because a bridge whose start gave up holds back its next start for a
        // while.
        Rig rig(c.sandbox);
        if (c.file) rig.writeEndpoint(*c.file);
        if (c.hostAlive) rig.hostLives();
        if (c.aiApps) rig.allowAIApps(*c.aiApps);
        rig.launchStarts = c.launch != Launch::cannotStart;
        rig.onLaunch = [&rig, launch = c.launch] {
            if (launch == Launch::nothing) return;
            rig.hostLives();
            // Port and key differ from those in the live record, so this stands for a new host and
            // not the old record read again.
            rig.writeEndpoint(launch == Launch::listens ? FakeMcpHost::listeningRecord(6000, "k2", kHostPid)
                                                        : FakeMcpHost::failedRecord(kHostPid));
        };
        const double before = clock->elapsed();
        auto failure = rig.ensureFails();
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(rig.launchCount(), c.launches);
        // The tolerance leaves room for the last step of a wait that looks for the host at
        // intervals.
        EXPECT_NEAR(clock->elapsed() - before, c.seconds, 0.3);
        if (c.launches) {
            EXPECT_EQ(rig.launchedPaths.at(0), rig.settings.appPath + "/Contents/MacOS/Tarrow");
            EXPECT_NE(rig.errors().find("[tarrow-mcp] Tarrow isn't running; starting it in the background.\n"),
                      std::string::npos);
        }
    }
}

TEST_F(HostTest, HostComingUpLateInTheLaunchWaitIsFound) {
    clock->setAutoAdvance(false);
    Rig rig;
    rig.allowAIApps();
    auto result = std::async(std::launch::async, [&] { return rig.bridge->ensureHostRunning(); });
    // Advancing before the other thread sleeps would move the clock too early, and its full 40
    // seconds would still lie ahead.
    clock->waitForSleepers(1);
    clock->advance(39);
    clock->waitForSleepers(1);
    // Appears at 39 seconds, inside the limit of 40; the next quarter second is enough for the
    // bridge to notice.
    rig.hostLives();
    rig.listening(7000, "late");
    clock->advance(0.25);
    auto endpoint = result.get();
    EXPECT_EQ(endpoint.port, 7000);
    EXPECT_EQ(endpoint.key, "late");
    EXPECT_EQ(rig.launchCount(), 1);
}

TEST_F(HostTest, StartThatGaveUpPausesNewStartsForThirtySeconds) {
    Rig rig;
    rig.allowAIApps();
    // This costs 40 seconds of fake time, which auto-advance passes at once. The pause counts from
    // the moment the start gave up.
    EXPECT_EQ(rig.ensureFails(), Unreachable::didNotStart);
    EXPECT_EQ(rig.launchCount(), 1);

    // Within the pause: at once, and nothing started.
    double before = clock->elapsed();
    EXPECT_EQ(rig.ensureFails(), Unreachable::didNotStart);
    clock->advance(29.9);
    before = clock->elapsed();
    EXPECT_EQ(rig.ensureFails(), Unreachable::didNotStart);
    // The refusal comes without any wait, not after another 40 seconds.
    EXPECT_DOUBLE_EQ(clock->elapsed(), before);
    EXPECT_EQ(rig.launchCount(), 1);

    // A host that is running is used even during the pause.
    rig.hostLives();
    rig.listening(5000, "k");
    EXPECT_EQ(rig.ensureFails(), std::nullopt);
    // The record for port 5000 stays on disk, which is why the launch below only has to bring the
    // process back.
    rig.hostQuits();

    // After the pause the host is started again; this time it comes up.
    clock->advance(0.2);
    rig.onLaunch = [&] { rig.hostLives(); };
    EXPECT_EQ(rig.ensureFails(), std::nullopt);
    EXPECT_EQ(rig.launchCount(), 2);

    // A start that succeeded allows the next one at once after the host quits.
    rig.hostQuits();
    rig.onLaunch = nullptr;
    before = clock->elapsed();
    EXPECT_EQ(rig.ensureFails(), Unreachable::didNotStart);
    EXPECT_EQ(rig.launchCount(), 3);
    // A full wait of 40 seconds shows that this was a real start and not a refusal by the pause.
    EXPECT_NEAR(clock->elapsed() - before, 40, 0.3);
}

TEST_F(HostTest, BackgroundStartsRunOneAtATime) {
    clock->setAutoAdvance(false);
    Rig rig;
    rig.allowAIApps();
    // Answering this line locally also starts the host in the background, and that start is what
    // sleeps next.
    EXPECT_TRUE(rig.bridge->answerLocally(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
    clock->waitForSleepers(1);  // the start waits for the host
    EXPECT_TRUE(rig.bridge->answerLocally(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
    EXPECT_TRUE(rig.bridge->answerLocally(R"({"jsonrpc":"2.0","id":3,"method":"initialize"})"));
    // One second more than the 40 that a start waits, so the start gives up.
    clock->advance(41);
    rig.bridge->waitIdle();
    // Three local answers, one launch: while a start is under way, the answers that follow do not
    // begin another.
    EXPECT_EQ(rig.launchCount(), 1);
    EXPECT_EQ(rig.output().size(), 3u);
    // The start that gave up is over: the next local answer queues a start that meets the pause.
    EXPECT_TRUE(rig.bridge->answerLocally(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"));
    rig.bridge->waitIdle();
    EXPECT_EQ(rig.launchCount(), 1);
}

TEST_F(HostTest, BackgroundStartThatFailsUnexpectedlyStillAllowsTheNext) {
    Rig rig;
    rig.allowAIApps();
    // Not the kind of error a failed start reports. If it left the background thread uncaught, it
    // would end the whole process.
    rig.onLaunch = [] { throw std::runtime_error("launcher broke"); };
    EXPECT_TRUE(rig.bridge->answerLocally(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    rig.bridge->waitIdle();
    EXPECT_EQ(rig.launchCount(), 1);
    // That start is over, whatever ended it: the next local answer starts the host again.
    rig.onLaunch = [&] { rig.hostLives(); };
    EXPECT_TRUE(rig.bridge->answerLocally(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
    rig.bridge->waitIdle();
    EXPECT_EQ(rig.launchCount(), 2);
}

// ---- forward ----

class ForwardTest : public HostTest {
protected:
    void SetUp() override {
        // The base turns on auto-advance, which the waits in these tests rely on.
        HostTest::SetUp();
        rig.hostLives();
        rig.listening(host.port(), host.key());
    }
    // Returns all output so far, not just this line's, so tests that relay several lines use a Rig
    // for each.
    std::vector<std::string> forward(const std::string& line) {
        rig.bridge->forward(line);
        return rig.output();
    }
    // Declared before rig and therefore destroyed after it: the host still listens while the
    // bridge shuts down.
    FakeMcpHost host;
    Rig rig;
};

TEST_F(ForwardTest, RelaysTheTrimmedLineWithExactlyItsThreeHeaders) {
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarrow_find","arguments":{"name":"a b"}}})";
    auto out = forward(line);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"name\":\"a b\"}","type":"text"}]}})" "\n");
    auto requests = host.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/mcp");
    // The line travels as it came, not parsed and written again.
    EXPECT_EQ(r.body, line);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + host.key());
    std::set<std::string> names;
    for (const auto& [name, value] : r.headers) {
        std::string lower;
        // tolower is undefined for a negative char, hence the cast. Header names do not depend on
        // case, so they are compared in lower case.
        for (char c : name) lower += char(std::tolower(static_cast<unsigned char>(c)));
        names.insert(lower);
    }
    // An exact set, so an extra header fails the test. Host and Content-Length come with the HTTP
    // request itself; the other three are the bridge's.
    EXPECT_EQ(names, (std::set<std::string>{"accept", "authorization", "content-length", "content-type", "host"}));
}

TEST_F(ForwardTest, ProxySettingsOfTheEnvironmentAreIgnored) {
    const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    // Nothing listens at this proxy, so a request that went through it could not succeed.
    const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
    for (const char* n : names) ::setenv(n, dead.c_str(), 1);
    auto out = forward(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    // Taken back before the first ASSERT can leave the test, since the environment is shared by
    // the whole process.
    for (const char* n : names) ::unsetenv(n);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n");
}

TEST_F(ForwardTest, WhatEachAnswerOfTheHostBecomes) {
    // Only a line with both an id and a method, or one that is not JSON, gets an error answer. A
    // notification has nobody waiting, and a response is itself an answer.
    const std::string request = R"({"jsonrpc":"2.0","id":"r1","method":"tools/call"})";
    const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
    const std::string response = R"({"jsonrpc":"2.0","id":5,"result":{}})";
    struct Case {
        const char* name;
        Fault fault;
        std::string line;
        std::vector<std::string> out;
        std::string logged;  // "" when nothing may be logged
    };
    // A 200 body goes out as one line with its line breaks removed, or as one line per event of a
    // stream; a 202 gives nothing. For 403, 429 and 503 the host's own error.message is passed on,
    // even when empty, with a fixed text where there is none, and nothing is logged. Other
    // statuses name the number in the answer and put the body in the log.
    const std::vector<Case> cases = {
        {"200 many lines", Fault::status(200, "{\n  \"a\": 1,\r\n  \"b\": 2\n}\n"), request, {"{  \"a\": 1,  \"b\": 2}\n"}, ""},
        {"200 empty", Fault::status(200, ""), request, {}, ""},
        {"200 only line breaks", Fault::status(200, "\r\n\n"), request, {}, ""},
        {"200 event stream",
         Fault::answer(Reply::text(200, "event: message\ndata: {\"n\":1}\n\n: ping\n\ndata: {\"n\":\ndata: 2}\n\n",
                                   "text/event-stream")),
         request, {"{\"n\":1}\n", "{\"n\":2}\n"}, ""},
        {"200 text body passed on", Fault::answer(Reply::text(200, "data: x\n\n", "text/plain")), request, {"data: x\n"}, ""},
        {"202", Fault::status(202), notification, {}, ""},
        {"202 for a request", Fault::status(202, "ignored"), request, {}, ""},
        {"403 with message", Fault::status(403, R"({"error":{"message":"Not while uploads are paused."}})"), request,
         {errorLine("\"r1\"", "Not while uploads are paused.") + "\n"}, ""},
        {"403 with empty message", Fault::status(403, R"({"error":{"message":""}})"), request, {errorLine("\"r1\"", "") + "\n"}, ""},
        {"429 without body", Fault::status(429), request, {errorLine("\"r1\"", "Tarrow refused the request.") + "\n"}, ""},
        {"503 plain text", Fault::status(503, "busy"), request, {errorLine("\"r1\"", "Tarrow refused the request.") + "\n"}, ""},
        {"503 error is text", Fault::status(503, R"({"error":"busy"})"), request,
         {errorLine("\"r1\"", "Tarrow refused the request.") + "\n"}, ""},
        {"503 message not text", Fault::status(503, R"({"error":{"message":5}})"), request,
         {errorLine("\"r1\"", "Tarrow refused the request.") + "\n"}, ""},
        {"500 with text", Fault::status(500, "database is locked"), request,
         {errorLine("\"r1\"", "Tarrow couldn't handle that request (HTTP 500).") + "\n"},
         "[tarrow-mcp] Tarrow answered 500: database is locked\n"},
        {"500 not UTF-8", Fault::status(500, "\xFF\xFE"), request,
         {errorLine("\"r1\"", "Tarrow couldn't handle that request (HTTP 500).") + "\n"}, "[tarrow-mcp] Tarrow answered 500: \n"},
        {"404", Fault::status(404, "no route"), request,
         {errorLine("\"r1\"", "Tarrow couldn't handle that request (HTTP 404).") + "\n"}, "[tarrow-mcp] Tarrow answered 404: no route\n"},
        {"201", Fault::status(201, "{}"), request,
         {errorLine("\"r1\"", "Tarrow couldn't handle that request (HTTP 201).") + "\n"}, "[tarrow-mcp] Tarrow answered 201: {}\n"},
        {"500 for a notification", Fault::status(500, "x"), notification, {}, "[tarrow-mcp] Tarrow answered 500: x\n"},
        {"500 for a response", Fault::status(500, "x"), response, {}, "[tarrow-mcp] Tarrow answered 500: x\n"},
        {"500 for a line that is not JSON", Fault::status(500, "x"), "not json",
         {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"That is not valid JSON."}})" "\n"},
         "[tarrow-mcp] Tarrow answered 500: x\n"},
        // A redirect would post the line somewhere else: it is an answer like any other.
        {"307", Fault::status(307, "moved", {{"Location", "/mcp/elsewhere"}}), request,
         {errorLine("\"r1\"", "Tarrow couldn't handle that request (HTTP 307).") + "\n"},
         "[tarrow-mcp] Tarrow answered 307: moved\n"},
        {"dropped", Fault::drop(), request, {errorLine("\"r1\"", kDropped) + "\n"}, ""},
        {"dropped notification", Fault::drop(), notification, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Rig per case keeps output and log apart; the HTTP host is shared, so its request
        // log is cleared instead.
        Rig local;
        local.hostLives();
        local.listening(host.port(), host.key());
        host.server().clearLog();
        host.server().script("POST", "/mcp", {c.fault});
        local.bridge->forward(c.line);
        EXPECT_EQ(local.output(), c.out);
        if (c.logged.empty()) EXPECT_EQ(local.errors(), "");
        else EXPECT_EQ(local.errors(), c.logged);
        // None of these is tried again.
        EXPECT_EQ(host.server().requestCount(), 1u);
        // The scripted answer was really used, so the result above does not come from the fake's
        // normal reply.
        EXPECT_EQ(host.server().pendingFaults(), 0u);
    }
}

TEST_F(ForwardTest, RotatedKeyIsReadAgainAfterA401) {
    // Stands for a host that writes its new key to the endpoint file. Without it, the second
    // attempt would read the old key again.
    host.onKeyChanged = [&](const std::string& key) { rig.listening(host.port(), key); };
    auto out = forward(R"({"jsonrpc":"2.0","id":9,"method":"fake/rotate_key"})");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], R"({"id":9,"jsonrpc":"2.0","result":{"rotated":true}})" "\n");
    auto requests = host.server().requests();
    // The first request is answered with 401. The bridge reads the record again and sends the same
    // line with the new key; the client sees only the result.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer host-key-1");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer host-key-1-rotated");
    EXPECT_EQ(rig.errors(), "");
}

TEST_F(ForwardTest, Two401sEndInTheStatusReply) {
    host.server().script("POST", "/mcp", {Fault::status(401, "bad key"), Fault::status(401, "bad key")});
    auto out = forward(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
    EXPECT_EQ(out, std::vector<std::string>{errorLine("9", "Tarrow couldn't handle that request (HTTP 401).") + "\n"});
    EXPECT_EQ(host.server().requestCount(), 2u);
    // The log holds a single entry: the first 401 led to another attempt and was not reported.
    EXPECT_EQ(rig.errors(), "[tarrow-mcp] Tarrow answered 401: bad key\n");
}

TEST_F(ForwardTest, RefusedConnectionIsTriedOnceMoreHalfASecondLater) {
    clock->setAutoAdvance(false);
    // The process is alive and the record is valid, but the connection is refused.
    rig.listening(closedPort(), host.key());
    auto done = std::async(std::launch::async, [&] { rig.bridge->forward(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"); });
    clock->waitForSleepers(1);
    EXPECT_TRUE(rig.output().empty());
    // The second attempt reads the endpoint file again.
    rig.listening(host.port(), host.key());
    // 0.49 and 0.01 add up to the half second; the check between them shows that the second
    // attempt does not come early.
    clock->advance(0.49);
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock->advance(0.01);
    done.get();
    EXPECT_EQ(rig.output(), std::vector<std::string>{R"({"id":3,"jsonrpc":"2.0","result":{}})" "\n"});
    // The refused attempt never reached this host, so only the second one is in its log.
    EXPECT_EQ(host.server().requestCount(), 1u);
}

TEST_F(ForwardTest, SecondAttemptFailuresAreFinal) {
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const int dead = closedPort();
    {
        SCOPED_TRACE("refused twice");
        Rig local;
        local.hostLives();
        local.listening(dead, "k");
        const double before = clock->elapsed();
        local.bridge->forward(ping);
        EXPECT_EQ(local.output(), std::vector<std::string>{errorLine("1", kStopped) + "\n"});
        // Half a second in all: one pause between two attempts, and none after the second.
        EXPECT_NEAR(clock->elapsed() - before, 0.5, 0.01);
    }
    {
        SCOPED_TRACE("401 then refused");
        Rig local;
        local.hostLives();
        local.listening(host.port(), host.key());
        // The host rotates its key and stops listening on that port.
        host.onKeyChanged = [&](const std::string& key) { local.listening(dead, key); };
        // The first attempt gets a 401, and the new record already points to the dead port. The
        // 401 has used up the one repeat, so the refused connection is final.
        local.bridge->forward(R"({"jsonrpc":"2.0","id":1,"method":"fake/rotate_key"})");
        // The hook refers to local, which dies at the end of this block, while host goes on being
        // used.
        host.onKeyChanged = nullptr;
        EXPECT_EQ(local.output(), std::vector<std::string>{errorLine("1", kStopped) + "\n"});
    }
    {
        SCOPED_TRACE("401 then dropped");
        Rig local;
        local.hostLives();
        local.listening(host.port(), host.key());
        host.server().clearLog();
        // Both faults are for one line: the 401 allows a second attempt, and that one is delivered
        // and then dropped.
        host.server().script("POST", "/mcp", {Fault::status(401), Fault::drop()});
        local.bridge->forward(ping);
        EXPECT_EQ(local.output(), std::vector<std::string>{errorLine("1", kDropped) + "\n"});
        // The 401 and one delivery: a request the host may have acted on is never sent again.
        EXPECT_EQ(host.server().requestCount(), 2u);
    }
    {
        SCOPED_TRACE("refused then 401");
        clock->setAutoAdvance(false);
        Rig local;
        local.hostLives();
        local.listening(dead, host.key());
        host.server().clearLog();
        // The refused connection has already used the repeat, so this 401 is reported without
        // another look at the key.
        host.server().script("POST", "/mcp", {Fault::status(401, "stale")});
        auto done = std::async(std::launch::async, [&] { local.bridge->forward(ping); });
        clock->waitForSleepers(1);
        // Changed while the bridge sleeps out its half second, so the second attempt finds the
        // working port.
        local.listening(host.port(), host.key());
        clock->advance(0.5);
        done.get();
        EXPECT_EQ(local.output(),
                  std::vector<std::string>{errorLine("1", "Tarrow couldn't handle that request (HTTP 401).") + "\n"});
        EXPECT_EQ(local.errors(), "[tarrow-mcp] Tarrow answered 401: stale\n");
        EXPECT_EQ(host.server().requestCount(), 1u);
    }
}

TEST_F(ForwardTest, UnreachableHostsGetTheirMessages) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        std::string message;
    };
    // Each case changes a host that is up. After hostQuits() the record names a dead pid, and the
    // preference decides between switchedOff and a start.
    const std::vector<Case> cases = {
        {"AI apps off", [](Rig& r) { r.hostQuits(); }, kSwitchedOff},
        {"failed form", [](Rig& r) { r.writeEndpoint(FakeMcpHost::failedRecord(kHostPid)); }, kCannotListen},
        {"never starts",
         [](Rig& r) {
             r.hostQuits();
             r.allowAIApps();
         },
         kDidNotStart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig local;
        local.hostLives();
        local.listening(host.port(), host.key());
        c.arrange(local);
        host.server().clearLog();
        local.bridge->forward(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})");
        // A notification meets the same trouble but gets no error, so just one line of output is
        // expected for the two.
        local.bridge->forward(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})");
        EXPECT_EQ(local.output(), std::vector<std::string>{errorLine("1", c.message) + "\n"});
        EXPECT_EQ(host.server().requestCount(), 0u);
    }
}

// ---- the line queue and the watcher ----

TEST_F(HostTest, EndOfInputWaitsAtMostTwentySecondsForALineOnTheHost) {
    clock->setAutoAdvance(false);
    Rig rig;
    rig.allowAIApps();  // the line waits for a host that never comes up
    rig.bridge->submitLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})");
    clock->waitForSleepers(1);
    auto drained = std::async(std::launch::async, [&] { return rig.bridge->drainInFlight(20); });
    // Two sleepers: the line's wait for the host and the drain's own wait. Both must be asleep, or
    // the clock would pass one of them by.
    clock->waitForSleepers(2);
    clock->advance(19.9);
    clock->waitForSleepers(2);
    EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    clock->advance(0.2);
    // False means that the time ran out with a line still in flight. The line is not dropped; it
    // goes on by itself.
    EXPECT_FALSE(drained.get());
    EXPECT_TRUE(rig.output().empty());
    // The line ends by itself later; then nothing is in flight.
    clock->advance(25);
    rig.bridge->waitIdle();
    EXPECT_EQ(rig.output(), std::vector<std::string>{errorLine("1", kDidNotStart) + "\n"});
    // With nothing left in flight, even a limit of zero seconds succeeds.
    EXPECT_TRUE(rig.bridge->drainInFlight(0));
}

TEST_F(HostTest, LocalAnswersDoNotWaitForALineBlockedOnTheHost) {
    clock->setAutoAdvance(false);
    Rig rig;
    rig.allowAIApps();
    rig.bridge->submitLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})");
    clock->waitForSleepers(1);
    rig.bridge->submitLine(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    // The ping is answered while the first line still waits (no fake time passes).
    for (int i = 0; i < 2500 && rig.output().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(rig.output(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n"});
    // Lets the first line give up. The clock is moved by hand, so otherwise waitIdle() would have
    // nothing to end its wait.
    clock->advance(41);
    rig.bridge->waitIdle();
}

TEST_F(HostTest, LinesBeyondTheCapWaitForTheirTurn) {
    FakeMcpHost host;
    // At most three lines are served at once.
    Rig rig(false, 3);
    rig.hostLives();
    rig.listening(host.port(), host.key());
    for (int i = 1; i <= 12; ++i)
        rig.bridge->takeLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"fake/slow","params":{"seconds":0.02}})");
    rig.bridge->waitIdle();
    EXPECT_EQ(rig.output().size(), 12u);
    // Twelve lines need no more than three threads, so a worker that is done takes the next
    // waiting line instead of ending.
    EXPECT_LE(rig.threadsStarted, 3);
    EXPECT_EQ(host.server().requestCount(), 12u);
}

TEST_F(HostTest, NoThreadToSpareLosesNoLine) {
    FakeMcpHost host;
    Rig rig;
    rig.hostLives();
    rig.listening(host.port(), host.key());
    rig.threadBudget = 0;
    // With no worker at all the caller serves the line itself.
    for (int i = 1; i <= 3; ++i)
        rig.bridge->takeLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/call"})");
    // Read without waitIdle(): with no worker, takeLine() returns only after the line has been
    // answered.
    EXPECT_EQ(rig.output().size(), 3u);
    // One worker: the rest wait for it.
    rig.threadBudget = 1;
    for (int i = 4; i <= 9; ++i)
        rig.bridge->takeLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"fake/slow","params":{"seconds":0.01}})");
    rig.bridge->waitIdle();
    EXPECT_EQ(rig.output().size(), 9u);
    // One thread served these six lines; the three before them were served by the caller.
    EXPECT_EQ(rig.threadsStarted, 1);
    const std::string said = "[tarrow-mcp] couldn't start a thread; lines wait for a free one.\n";
    auto errors = rig.errors();
    EXPECT_NE(errors.find(said), std::string::npos);
    EXPECT_EQ(errors.find(said), errors.rfind(said));  // said once
}

TEST_F(HostTest, WatcherTellsOnceWhenTheHostAppears) {
    clock->setAutoAdvance(false);
    Rig rig;  // AI apps off: background starts end at once
    rig.bridge->startWatcher();
    // One watcher round; a few real milliseconds let it act before the next.
    auto tick = [&] {
        // Waits until the watcher sleeps, so that the second added next really ends its pause.
        clock->waitForSleepers(1);
        clock->advance(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    EXPECT_TRUE(rig.bridge->answerLocally(R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})"));
    rig.bridge->waitIdle();
    rig.hostLives();
    rig.writeEndpoint(FakeMcpHost::failedRecord(kHostPid));
    tick();
    tick();
    // The watcher is armed by an answer that told the client there are no tools. A prompts/list
    // answer says nothing about tools.
    EXPECT_EQ(rig.output().size(), 1u);  // a prompts/list answer alone never leads to a notice

    rig.hostQuits();
    // This answer arms the watcher: the client has now seen an empty list that is out of date once
    // the host opens.
    EXPECT_TRUE(rig.bridge->answerLocally(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
    rig.bridge->waitIdle();
    tick();
    EXPECT_EQ(rig.output().size(), 2u);  // the host is not up yet
    rig.hostLives();  // any record with the live pid will do, even the failed form
    // Bounded, so a notice that never comes fails the count below instead of looping forever.
    for (int i = 0; i < 500 && rig.output().size() < 3; ++i) tick();
    // Two more rounds with the host still open, to show that the notice is not sent again.
    tick();
    tick();
    auto out = rig.output();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2], R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})" "\n");
    EXPECT_NE(rig.errors().find("[tarrow-mcp] Tarrow is open; told the AI app its tools are here.\n"), std::string::npos);
    // Sending the notice clears the flag, and that is what keeps it to one.
    EXPECT_FALSE(rig.bridge->emptyToolsAnswered());
    rig.bridge->stopWatcher();
}

}  // namespace
}  // namespace tarrow::mcp
