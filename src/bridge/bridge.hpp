#pragma once
// tarrow_mcp: a stdio MCP server that answers the handshake and empty lists
// itself while the host app is closed, and relays everything else to the host
// app's local HTTP API on 127.0.0.1.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/settings.hpp"
#include "bridge/user_file.hpp"
#include "platform/mutex.hpp"

namespace tarrow::platform::http {
class Client;
}

namespace tarrow::mcp {

// What a listening endpoint record yields. pid 0 never passes the host check.
struct HostEndpoint {
    int port = 0;
    std::string key;
    int pid = 0;
};

enum class Unreachable { switchedOff, didNotStart, cannotListen };

struct UnreachableError : std::exception {
    Unreachable kind;
    explicit UnreachableError(Unreachable k) : kind(k) {}
    const char* what() const noexcept override;
};

enum class PostFailure { refused, dropped };

// The outcome of one POST: an HTTP answer, or why there was none.
struct PostOutcome {
    std::optional<PostFailure> failure = PostFailure::dropped;
    int status = 0;
    std::string data;
    std::string contentType;
};

// Messages the AI app sees when a request cannot reach the host.
std::string unreachableMessage(Unreachable kind);
extern const char* const kDroppedMessage;
extern const char* const kStoppedAnsweringMessage;
extern const char* const kRefusedMessage;

// Operating-system services, replaceable in tests.
struct System {
    std::function<bool(int pid)> isAlive;
    // Executable of a process; nullopt when it cannot be read.
    std::function<std::optional<std::string>(int pid)> executablePath;
    // A user-space process of this user.
    std::function<bool(int pid)> isOwnUsersProcess;
    // Runs `body` on a new thread; false when no thread could be made.
    std::function<bool(std::function<void()> body)> startThread;
    // Starts a program detached; false when it could not be started.
    std::function<bool(const std::string& path, const std::vector<std::string>& args)> launch;
    // One whole write each; failures are not reported.
    std::function<void(std::string_view bytes)> writeOut;
    std::function<void(std::string_view bytes)> writeErr;
};
System realSystem();

// The data of each event of a "text/event-stream" body, in order.
std::vector<std::string> eventStreamData(std::string_view body);
bool isEventStream(std::string_view contentType);

class Bridge {
public:
    explicit Bridge(Settings settings, System system = realSystem());
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    const Settings& settings() const { return settings_; }

    // Output.
    void log(std::string_view message);
    void writeLine(std::string_view bytes);
    static std::optional<std::string> errorReply(std::string_view line, std::string_view message);
    static nlohmann::ordered_json serverInfo(const std::string& version);
    static std::string instructions();

    // Input: one trimmed line from the reader. A local answer is given right
    // here (it needs no thread and never waits on the host); anything else is
    // queued for `forward`.
    void takeLine(std::string line);
    // One line over the size cap: an error reply for a request, else a log line.
    void refuseOversized(const std::optional<std::string>& requestID, std::size_t bytes);
    // Queues one line for `handleLine`.
    void submitLine(std::string line);
    void handleLine(std::string line);
    bool answerLocally(const std::string& line);
    // Waits until no line is in flight or `seconds` passed (process clock).
    bool drainInFlight(double seconds);

    // The watcher that tells the AI app when the host's tools appear.
    void startWatcher();
    void stopWatcher();
    bool emptyToolsAnswered();

    // Host discovery, launch and relay.
    std::optional<HostEndpoint> readLocalAPI() REQUIRES(endpointLock_);
    bool isHostApp(int pid);
    bool hostIsOpen();
    bool readAIAppsEnabled();
    HostEndpoint ensureHostRunning();
    void startHostInBackground();
    // The line is lent to the request as its body and given back.
    PostOutcome post(std::string& line, const HostEndpoint& endpoint);
    void forward(std::string line);

    // Tests.
    std::optional<int> failedPidForTesting();
    // Blocks until every queued work item (lines and background starts) ended.
    void waitIdle();

private:
    // What one version of the endpoint file says.
    struct EndpointRecord {
        std::optional<int> pid;  // "pid" of any JSON object
        std::optional<HostEndpoint> endpoint;
        std::optional<int> failedPid;
    };
    struct Queued {
        std::string line;
        bool relayOnly;  // already known not to be answered here
    };

    static EndpointRecord decodeEndpointRecord(const nlohmann::json* doc);
    static bool decodeAIAppsEnabled(const nlohmann::json* doc);
    void replyWith(const std::string& line, std::string_view message);
    void writeAnswer(const PostOutcome& outcome);
    void enqueue(std::optional<Queued> line, bool hostStart);
    void startHost();
    void addWorker();
    void work();
    void runJob(Queued* line);
    void watchForHost(std::stop_token stop);
    std::optional<int> pidFromEndpointFile();

    Settings settings_;
    System system_;
    std::unique_ptr<platform::http::Client> relayClient_;
    UserFile<EndpointRecord> endpointFile_;
    UserFile<bool> preferencesFile_;

    // Held for a whole discovery or start of the host; guards failedPid_ and
    // lastStartGaveUp_. Innermost: no other lock of this class is taken under it.
    platform::Mutex endpointLock_ ACQUIRED_AFTER(outputLock_, flagsLock_, queueLock_);
    std::optional<int> failedPid_ GUARDED_BY(endpointLock_);
    double lastStartGaveUp_ GUARDED_BY(endpointLock_);

    // Keeps lines on standard output whole; it guards the stream, no field.
    platform::Mutex outputLock_;

    // Guards emptyToolsAnswered_ and startingHost_; nothing is waited for under it.
    platform::Mutex flagsLock_;
    bool emptyToolsAnswered_ GUARDED_BY(flagsLock_) = false;
    bool startingHost_ GUARDED_BY(flagsLock_) = false;

    // The relay queue: lines waiting for a worker, a waiting background start,
    // the workers, lines whose handling has not finished and all queued work.
    // Outermost: never taken while another lock of this class is held.
    platform::Mutex queueLock_ ACQUIRED_BEFORE(outputLock_, flagsLock_, endpointLock_);
    std::condition_variable queueChanged_;
    std::condition_variable workReady_;
    std::deque<Queued> waiting_ GUARDED_BY(queueLock_);
    bool startWaiting_ GUARDED_BY(queueLock_) = false;
    int workers_ GUARDED_BY(queueLock_) = 0;
    int idleWorkers_ GUARDED_BY(queueLock_) = 0;
    bool stopping_ GUARDED_BY(queueLock_) = false;
    bool threadFailureLogged_ GUARDED_BY(queueLock_) = false;
    int inFlight_ GUARDED_BY(queueLock_) = 0;
    int queued_ GUARDED_BY(queueLock_) = 0;

    std::jthread watcher_;
};

}  // namespace tarrow::mcp
