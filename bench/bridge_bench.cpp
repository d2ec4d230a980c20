// What the bridge costs: tools/call requests through tarrow_mcp to the fake
// host program, against the same requests POSTed straight to that host with
// libcurl, one at a time and 32 in flight.
//
// Needs tarrow_mcp and tests/fake_mcp_host built in the same build folder
// (TARROW_BUILD_DIR, or the folder above this program's).
//
//   bridge_bench [--requests N]   (10000 by default)
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// Times one JSON-RPC call on two paths to the same host process: straight over HTTP, and through a
// bridge child fed on its standard input. main lays out a throwaway application bundle, starts the
// host from it, polls for the file that names its port and key, then runs each path twice, one
// call at a time and with 32 outstanding. CPU readings from /proc are taken between the runs, so
// their order decides which run a difference belongs to. A failed call ends the program through
// fail, so the figures appear only when each one brought a result.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

int kRequests = 10000;  // --requests N: more for a steadier figure or a profile
// Calls made before the clock starts in the one-at-a-time runs, so connecting and first-use costs
// stay out of the latencies.
constexpr int kWarmUp = 300;
constexpr int kInFlight = 32;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Takes a copy, so sorting leaves the caller's samples in their order. With an even count it takes
// the upper of the two middle values: index 5000 of 10000.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string requestLine(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"tarrow_find","arguments":{"name":"report.pdf"}}})";
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bridge_bench: %s\n", why.c_str());
    std::exit(1);
}

// A negative descriptor leaves the child with this program's own stream. env is the child's whole
// environment, and path must be a real path because posix_spawn does not search PATH. The caller
// has to wait for the pid.
pid_t spawn(const std::string& path, const std::map<std::string, std::string>& env, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    // The bridge's log lines would only clutter the figures.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    // The pointers refer into envs, so it must be complete before they are taken: a later
    // push_back could move the strings.
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg0 = path;
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) fail("cannot start " + path);
    return pid;
}

// ---- straight to the host with libcurl ----

struct Direct {
    std::string url, auth;

    // One handle per caller: a kept-alive connection, like any client would use.
    struct Handle {
        CURL* curl;
        curl_slist* headers = nullptr;
        std::string body;
        // libcurl keeps pointers to headers and body and does not copy them: the list has to live
        // until the handle is done with, and a Handle must stay at its address.
        Handle(const Direct& d) : curl(curl_easy_init()) {
            headers = curl_slist_append(headers, "Content-Type: application/json");
            headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
            headers = curl_slist_append(headers, d.auth.c_str());
            curl_easy_setopt(curl, CURLOPT_URL, d.url.c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            // An empty string turns off proxies, those named in the environment too, so the calls
            // go straight to loopback.
            curl_easy_setopt(curl, CURLOPT_PROXY, "");
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
                static_cast<std::string*>(u)->append(p, s * n);
                return s * n;
            });
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        }
        ~Handle() {
            curl_slist_free_all(headers);
            curl_easy_cleanup(curl);
        }
        // Reuses the handle and so its connection. libcurl does not copy the posted bytes, so line
        // must live until curl_easy_perform returns; a temporary argument does.
        void post(const std::string& line) {
            body.clear();
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, line.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(line.size()));
            long status = 0;
            if (curl_easy_perform(curl) != CURLE_OK) fail("direct POST failed");
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            // A JSON-RPC error can also come with status 200, so the body must hold a result as
            // well.
            if (status != 200 || body.find("\"result\"") == std::string::npos) fail("direct POST got " + std::to_string(status));
        }
    };

    double oneAtATime(int count, std::vector<double>& latencies) {
        Handle h(*this);
        for (int i = 0; i < kWarmUp; ++i) h.post(requestLine(i));
        auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            auto t = Clock::now();
            h.post(requestLine(i));
            latencies.push_back(secondsSince(t));
        }
        return count / secondsSince(start);
    }

    // Each thread takes the next free number until they run out, so exactly count calls are made
    // however the threads are scheduled. Opening their connections falls inside the timing.
    double inFlight(int count, int width) {
        std::atomic<int> next{0};
        std::vector<std::thread> threads;
        auto start = Clock::now();
        for (int t = 0; t < width; ++t) {
            threads.emplace_back([&] {
                Handle h(*this);
                for (int i; (i = next++) < count;) h.post(requestLine(i));
            });
        }
        for (auto& t : threads) t.join();
        return count / secondsSince(start);
    }
};

// ---- through the bridge, over its standard input and output ----

class BridgeProcess {
public:
    BridgeProcess(const std::string& path, const std::map<std::string, std::string>& env) {
        int in[2], out[2];
        // Close-on-exec keeps this program's ends out of the child. If the bridge inherited the
        // write end of its own input, closing in_ would not bring it end of file and the
        // destructor would wait for ever.
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) fail("pipe");
        pid_ = spawn(path, env, in[0], out[1]);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~BridgeProcess() {
        // The bridge is expected to end when its input closes, so this comes before waitpid; the
        // other way round both sides would wait for each other.
        close(in_);
        int status;
        waitpid(pid_, &status, 0);
        close(out_);
    }
    void send(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) fail("write to bridge");
            done += std::size_t(n);
        }
    }
    // Returns the next line without its newline and blocks until there is one. A read may bring
    // half a line or several, so the surplus stays in buffer_ for later calls.
    std::string readLine() {
        for (;;) {
            auto nl = buffer_.find('\n', pos_);
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(pos_, nl - pos_);
                pos_ = nl + 1;
                // Erasing shifts the rest of the buffer, so it waits until more than 64 KiB has
                // been handed out.
                if (pos_ > 65536) {
                    buffer_.erase(0, pos_);
                    pos_ = 0;
                }
                return line;
            }
            char chunk[65536];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) fail("bridge output ended");
            buffer_.append(chunk, std::size_t(n));
        }
    }
    bool hasBufferedLine() const { return buffer_.find('\n', pos_) != std::string::npos; }
    static void check(const std::string& reply) {
        if (reply.find("\"result\"") == std::string::npos) fail("bridge answered: " + reply.substr(0, 300));
    }

    double oneAtATime(int count, std::vector<double>& latencies) {
        for (int i = 0; i < kWarmUp; ++i) {
            send(requestLine(i) + "\n");
            check(readLine());
        }
        auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            auto t = Clock::now();
            send(requestLine(i) + "\n");
            check(readLine());
            latencies.push_back(secondsSince(t));
        }
        return count / secondsSince(start);
    }

    // One thread keeps `width` requests outstanding: whenever replies come back, as many
    // new requests go out in one write, the way a client pipelines over one pipe.
    double inFlight(int count, int width) {
        // Replies are counted, not matched by id, so they may come in any order.
        int sent = 0, answered = 0;
        auto start = Clock::now();
        while (answered < count) {
            // With 40 sent and 13 answered, 27 are outstanding and 5 more may go; near the end
            // count - sent is the smaller bound. A full batch of 32 lines stays under 4 KiB, so it
            // fits in the pipe.
            int room = std::min(width - (sent - answered), count - sent);
            if (room > 0) {
                std::string batch;
                for (int i = 0; i < room; ++i) batch += requestLine(sent + i) + "\n";
                send(batch);
                sent += room;
            }
            // At least one reply, then whatever else is already there.
            check(readLine());
            ++answered;
            while (answered < sent && hasBufferedLine()) {
                check(readLine());
                ++answered;
            }
        }
        return count / secondsSince(start);
    }

private:
public:
    pid_t pid_;

private:
    int in_, out_;
    std::string buffer_;
    // Where the unread part of buffer_ starts; the bytes before it were already returned.
    std::size_t pos_ = 0;
};

// CPU seconds a process has used so far (user and system).
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last closing one. What follows it is field 3, the state; user
    // and system time are fields 14 and 15, in clock ticks: 250 ticks at 100 a second are 2.5 s.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::stod(f);
        if (i == 15) {
            stime = std::stod(f);
            break;
        }
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

std::string buildFolder() {
    if (const char* d = std::getenv("TARROW_BUILD_DIR"); d && *d) return d;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--requests") kRequests = std::max(1, std::atoi(argv[i + 1]));
    }
    // Without this, writing to a bridge that has died would kill this program by a signal; now
    // write fails and send can say so.
    signal(SIGPIPE, SIG_IGN);
    // Before the first thread, as libcurl's global set-up should not run on several at once.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string build = buildFolder();
    const fs::path root = fs::temp_directory_path() / ("tarrow-bridge-bench-" + std::to_string(getpid()));
    // Both programs go side by side into a bundle of their own, the host under the name Tarrow.
    // The identifier in its Info.plist is also the folder in apiFile below, so the two have to
    // change together.
    const fs::path macos = root / "Tarrow.app/Contents/MacOS";
    fs::create_directories(macos);
    fs::copy_file(build + "/tarrow_mcp", macos / "tarrow_mcp", fs::copy_options::overwrite_existing);
    fs::copy_file(build + "/tests/fake_mcp_host", macos / "Tarrow", fs::copy_options::overwrite_existing);
    std::ofstream(root / "Tarrow.app/Contents/Info.plist")
        << "<plist><dict><key>CFBundleIdentifier</key><string>com.example.bench</string></dict></plist>";

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        auto eq = s.find('=');
        if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
    }
    env.erase("TARROW_MCP_SANDBOX");
    env.erase("TARROW_BUNDLE_ID");
    env["XDG_DATA_HOME"] = (root / "data").string();
    env["XDG_CONFIG_HOME"] = (root / "config").string();
    const std::string apiFile = (root / "data/com.example.bench/local-api.json").string();
    env["FAKE_MCP_HOST_API_FILE"] = apiFile;
    env["FAKE_MCP_HOST_LIFETIME"] = "600";

    pid_t host = spawn((macos / "Tarrow").string(), env, -1, -1);
    json endpoint;
    // Waits up to about 5 s. A file that is missing, empty or half written parses to a discarded
    // value instead of throwing, so it just means another try.
    for (int i = 0; i < 500 && !endpoint.is_object(); ++i) {
        std::ifstream in(apiFile);
        std::stringstream ss;
        ss << in.rdbuf();
        endpoint = json::parse(ss.str(), nullptr, false);
        if (!endpoint.is_object()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!endpoint.is_object()) fail("the fake host did not come up");

    Direct direct{"http://127.0.0.1:" + std::to_string(endpoint["port"].get<int>()) + "/mcp",
                  "Authorization: Bearer " + endpoint["key"].get<std::string>()};
    BridgeProcess bridge((macos / "tarrow_mcp").string(), env);

    std::vector<double> directLatency, bridgeLatency;
    double hostCPU = cpuSeconds(host);
    double clientCPU = cpuSeconds(getpid());
    double direct1 = direct.oneAtATime(kRequests, directLatency);
    double direct32 = direct.inFlight(kRequests, kInFlight);
    double hostCPUDirect = cpuSeconds(host) - hostCPU;
    double clientCPUDirect = cpuSeconds(getpid()) - clientCPU;
    // Fresh start readings, so that the direct runs are not charged to the bridge's.
    clientCPU = cpuSeconds(getpid());
    hostCPU = cpuSeconds(host);
    double bridgeCPU = cpuSeconds(bridge.pid_);
    double bridge1 = bridge.oneAtATime(kRequests, bridgeLatency);
    double bridgeCPU1 = cpuSeconds(bridge.pid_) - bridgeCPU;
    double bridge32 = bridge.inFlight(kRequests, kInFlight);
    double hostCPUBridge = cpuSeconds(host) - hostCPU;
    // The total so far less the start reading and the first run. This has to come before the next
    // line, which turns bridgeCPU from the start reading into the cost of both runs.
    double bridgeCPU32 = cpuSeconds(bridge.pid_) - bridgeCPU - bridgeCPU1;
    bridgeCPU = cpuSeconds(bridge.pid_) - bridgeCPU;
    double clientCPUBridge = cpuSeconds(getpid()) - clientCPU;

    const double added = (median(bridgeLatency) - median(directLatency)) * 1000;
    std::printf("tools/call, %d requests each\n", kRequests);
    std::printf("  1 in flight:  direct %8.0f req/s   bridge %8.0f req/s   ratio %.2f\n", direct1, bridge1, bridge1 / direct1);
    std::printf("  32 in flight: direct %8.0f req/s   bridge %8.0f req/s   ratio %.2f  (goal >= 0.70)\n", direct32,
                bridge32, bridge32 / direct32);
    std::printf("  median latency: direct %.3f ms, bridge %.3f ms, added %.3f ms  (goal < 0.5 ms)\n",
                median(directLatency) * 1000, median(bridgeLatency) * 1000, added);

    // Microseconds per call over both runs: with 10000 requests each, one CPU second is 1e6 /
    // 20000 = 50 us.
    const double perRequest = 1e6 / (2 * kRequests);
    std::printf("  CPU per request: bridge %.0f us (%.0f us one at a time, %.0f us %d in flight); host %.0f us "
                "direct, %.0f us through the bridge\n",
                bridgeCPU * perRequest, bridgeCPU1 * 1e6 / kRequests, bridgeCPU32 * 1e6 / kRequests, kInFlight,
                hostCPUDirect * perRequest, hostCPUBridge * perRequest);
    std::printf("  CPU per request of this program: %.0f us posting straight, %.0f us through the bridge\n",
                clientCPUDirect * perRequest, clientCPUBridge * perRequest);

    kill(host, SIGKILL);
    int status;
    waitpid(host, &status, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
    curl_global_cleanup();
    return 0;
}
