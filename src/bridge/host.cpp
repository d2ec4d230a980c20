// Finding the host app's local API, starting the host, and relaying lines to it.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "bridge/bridge.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/http/http.hpp"
#include "platform/json.hpp"
#include "platform/tasks.hpp"
#include "platform/text.hpp"
#include "platform/mutex.hpp"

namespace tarrow::mcp {

namespace json = platform::json;
namespace http = platform::http;
using platform::clock;

const char* const kDroppedMessage =
    "Tarrow closed while working on that, so it may or may not have happened. Open Tarrow and check "
    "before trying again.";
const char* const kStoppedAnsweringMessage =
    "Tarrow stopped answering. Check it's open and Allow AI Apps is on in Tarrow > Settings > AI Apps.";
const char* const kRefusedMessage = "Tarrow refused the request.";

std::string unreachableMessage(Unreachable kind) {
    switch (kind) {
        case Unreachable::switchedOff:
            return "AI apps are switched off in Tarrow. Turn on Allow AI Apps in Tarrow > Settings > AI "
                   "Apps, then try again.";
        case Unreachable::didNotStart:
            return "Tarrow didn't start. Open Tarrow, then try again.";
        case Unreachable::cannotListen:
            return "Tarrow is open but couldn't open its AI connection, because the ports it uses are "
                   "taken by other apps. Quit Tarrow and open it again.";
    }
    return {};
}

const char* UnreachableError::what() const noexcept {
    switch (kind) {
        case Unreachable::switchedOff: return "switchedOff";
        case Unreachable::didNotStart: return "didNotStart";
        case Unreachable::cannotListen: return "cannotListen";
    }
    return "unreachable";
}

namespace {

constexpr double kGaveUpPause = 30;
constexpr double kLaunchWait = 40;
constexpr double kLaunchPoll = 0.25;
constexpr double kRefusedRetryDelay = 0.5;

// A process id: a JSON integer that fits in 32 bits.
std::optional<int> pidMember(const json::Json& obj) {
    std::int64_t v;
    if (!json::readInt(obj, "pid", v)) return std::nullopt;
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return int(v);
}

// The key goes into a header line: control characters would let the file add headers of its own.
bool isUsableKey(std::string_view key) {
    return std::none_of(key.begin(), key.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

}  // namespace

Bridge::EndpointRecord Bridge::decodeEndpointRecord(const nlohmann::json* doc) {
    EndpointRecord record;
    if (!doc || !doc->is_object()) return record;
    record.pid = pidMember(*doc);
    const int pid = record.pid.value_or(0);
    if (auto failed = doc->find("failed"); failed != doc->end() && failed->is_boolean() && failed->get<bool>()) {
        record.failedPid = pid;
        return record;
    }
    std::int64_t port;
    std::string key;
    if (!json::readInt(*doc, "port", port) || port < 1 || port > 65535) return record;
    if (!json::readString(*doc, "key", key) || !isUsableKey(key)) return record;
    record.endpoint = HostEndpoint{int(port), key, pid};
    return record;
}

bool Bridge::decodeAIAppsEnabled(const nlohmann::json* doc) {
    if (!doc || !doc->is_object()) return false;
    auto value = doc->find("aiAppsEnabled");
    if (value == doc->end()) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>() != 0;
    if (value->is_number_float()) return value->get<double>() != 0;
    return false;
}

std::optional<int> Bridge::pidFromEndpointFile() { return endpointFile_.read()->pid; }

std::optional<HostEndpoint> Bridge::readLocalAPI() {
    auto record = endpointFile_.read();
    failedPid_ = record->failedPid;
    return record->endpoint;
}

bool Bridge::isHostApp(int pid) {
    if (pid <= 0) return false;
    if (!system_.isAlive(pid)) return false;
    auto path = system_.executablePath(pid);
    // A live process of ours whose path cannot be read counts as the host; one of
    // another user (or a kernel thread) cannot be the host we start and talk to.
    if (!path || path->empty()) return system_.isOwnUsersProcess(pid);
    static constexpr std::string_view deleted = " (deleted)";
    static constexpr std::string_view suffix = "/Contents/MacOS/Tarrow";
    std::string_view exe = *path;
    // An executable replaced by an update still runs as the host.
    if (exe.ends_with(deleted)) exe.remove_suffix(deleted.size());
    std::string repaired = platform::text::repairUTF8(exe);
    return std::string_view(repaired).ends_with(suffix);
}

bool Bridge::hostIsOpen() {
    auto pid = pidFromEndpointFile();
    return pid && isHostApp(*pid);
}

bool Bridge::readAIAppsEnabled() { return *preferencesFile_.read(); }

HostEndpoint Bridge::ensureHostRunning() {
    // A listening host is used without the lock, so no line waits behind another's
    // slow start (head-of-line blocking): the lock only serialises discovery and start-up.
    {
        auto record = endpointFile_.read();
        if (record->endpoint && isHostApp(record->endpoint->pid)) return *record->endpoint;
    }
    platform::MutexLock lock(endpointLock_);
    if (auto endpoint = readLocalAPI(); endpoint && isHostApp(endpoint->pid)) return *endpoint;
    if (failedPid_ && isHostApp(*failedPid_)) throw UnreachableError(Unreachable::cannotListen);
    bool enabled = readAIAppsEnabled();
    if (!enabled || settings_.sandboxMode) throw UnreachableError(Unreachable::switchedOff);
    if (clock().monotonic() - lastStartGaveUp_ <= kGaveUpPause) throw UnreachableError(Unreachable::didNotStart);

    log("Tarrow isn't running; starting it in the background.");
    // Only ever the bundle's own executable: never a path read from a file.
    const std::string hostExecutable = platform::files::joinPath(settings_.appPath, "Contents/MacOS/Tarrow");
    if (!system_.launch(hostExecutable, {})) {
        // Nothing started, so nothing can come up: the wait would only hold the request.
        log("couldn't start " + hostExecutable + ".");
        throw UnreachableError(Unreachable::didNotStart);
    }

    const double deadline = clock().monotonic() + kLaunchWait;
    while (clock().monotonic() < deadline) {
        if (auto endpoint = readLocalAPI(); endpoint && isHostApp(endpoint->pid)) return *endpoint;
        if (failedPid_ && *failedPid_ > 0 && isHostApp(*failedPid_))
            throw UnreachableError(Unreachable::cannotListen);
        platform::sleepFor(kLaunchPoll);
    }
    lastStartGaveUp_ = clock().monotonic();
    throw UnreachableError(Unreachable::didNotStart);
}

void Bridge::startHostInBackground() {
    {
        platform::MutexLock lock(flagsLock_);
        if (startingHost_) return;
        startingHost_ = true;
    }
    enqueue(std::nullopt, true);
}

void Bridge::startHost() {
    // Cleared however the start ends; an unexpected error still reaches the log.
    struct Done {
        Bridge* bridge;
        ~Done() {
            platform::MutexLock lock(bridge->flagsLock_);
            bridge->startingHost_ = false;
        }
    } done{this};
    try {
        ensureHostRunning();
    } catch (const UnreachableError&) {
        // The next relayed request meets the same cause and tells the AI app.
    }
}

PostOutcome Bridge::post(std::string& line, const HostEndpoint& endpoint) {
    http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(endpoint.port) + "/mcp";
    request.headers = {
        {"Content-Type", "application/json"},
        {"Accept", "application/json, text/event-stream"},
        {"Authorization", "Bearer " + endpoint.key},
    };
    request.timeout = 60;
    request.totalTimeout = 900;
    // A redirect would post the line to some other address: the host never sends one.
    request.followRedirects = false;
    // The line itself is the body, lent for the request: a long line is never copied.
    request.body = std::move(line);
    struct GiveBack {
        http::Request& request;
        std::string& line;
        ~GiveBack() { line = std::move(std::get<std::string>(request.body)); }
    } giveBack{request, line};
    PostOutcome outcome;
    try {
        http::Response response = relayClient_->send(request);
        outcome.failure.reset();
        outcome.status = response.status;
        outcome.data = std::move(response.body);
        outcome.contentType = response.header("Content-Type").value_or("");
    } catch (const http::TransportError& e) {
        bool refused = e.code == http::cannotConnectToHost || e.code == http::cannotFindHost;
        outcome.failure = refused ? PostFailure::refused : PostFailure::dropped;
    } catch (const std::exception&) {
        outcome.failure = PostFailure::dropped;
    }
    return outcome;
}

void Bridge::replyWith(const std::string& line, std::string_view message) {
    if (auto reply = errorReply(line, message)) writeLine(*reply);
}

void Bridge::writeAnswer(const PostOutcome& outcome) {
    // One glued line of events would be unreadable: each event's data is a message of its own.
    if (isEventStream(outcome.contentType)) {
        for (const auto& data : eventStreamData(outcome.data)) writeLine(data);
    } else {
        writeLine(outcome.data);
    }
}

void Bridge::forward(std::string line) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const bool last = attempt == 2;
        HostEndpoint endpoint;
        try {
            endpoint = ensureHostRunning();
        } catch (const UnreachableError& e) {
            replyWith(line, unreachableMessage(e.kind));
            return;
        }
        PostOutcome outcome = post(line, endpoint);
        if (outcome.failure == PostFailure::dropped) {
            replyWith(line, kDroppedMessage);
            return;
        }
        if (outcome.failure == PostFailure::refused) {
            if (last) {
                replyWith(line, kStoppedAnsweringMessage);
                return;
            }
            platform::sleepFor(kRefusedRetryDelay);
            continue;
        }
        const int status = outcome.status;
        if (status == 200) {
            writeAnswer(outcome);
            return;
        }
        if (status == 202) return;
        if (status == 401 && !last) continue;
        if (status == 403 || status == 429 || status == 503) {
            std::string message = kRefusedMessage;
            if (auto body = json::parse(outcome.data); body && body->is_object()) {
                if (auto error = body->find("error"); error != body->end() && error->is_object()) {
                    if (auto text = error->find("message"); text != error->end() && text->is_string())
                        message = text->get<std::string>();
                }
            }
            replyWith(line, message);
            return;
        }
        std::string body = platform::text::isValidUTF8(outcome.data) ? outcome.data : std::string();
        log("Tarrow answered " + std::to_string(status) + ": " + body);
        replyWith(line, "Tarrow couldn't handle that request (HTTP " + std::to_string(status) + ").");
        return;
    }
}

std::optional<int> Bridge::failedPidForTesting() {
    platform::MutexLock lock(endpointLock_);
    return failedPid_;
}

// ---- event streams ----

bool isEventStream(std::string_view contentType) {
    auto semicolon = contentType.find(';');
    std::string type = platform::text::toLowerASCII(platform::text::trimASCII(contentType.substr(0, semicolon)));
    return type == "text/event-stream";
}

std::vector<std::string> eventStreamData(std::string_view body) {
    std::vector<std::string> events;
    std::string data;
    bool hasData = false;
    auto dispatch = [&] {
        if (hasData) {
            if (!data.empty() && data.back() == '\n') data.pop_back();
            events.push_back(std::move(data));
        }
        data.clear();
        hasData = false;
    };
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::size_t end = body.find_first_of("\r\n", pos);
        std::string_view line = body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (end == std::string_view::npos) pos = body.size();
        else pos = end + ((body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n') ? 2 : 1);

        if (line.empty()) {
            dispatch();
            continue;
        }
        if (line[0] == ':') continue;
        auto colon = line.find(':');
        std::string_view field = line.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        if (field == "data") {
            data.append(value);
            data += '\n';
            hasData = true;
        }
    }
    // A last event without its blank line is still delivered: nothing the host said is lost.
    dispatch();
    return events;
}

}  // namespace tarrow::mcp
