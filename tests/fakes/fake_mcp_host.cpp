#include "fakes/fake_mcp_host.hpp"

#include <chrono>
#include <thread>

namespace tarrow::fakes {

using nlohmann::json;

namespace {

Reply result(const json& id, json value) {
    return Reply::json(200, json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(value)}});
}

}  // namespace

FakeMcpHost::FakeMcpHost(std::string key) : key_(std::move(key)) {
    server_.route("POST", "/mcp", [this](const Call& call) { return handle(call); });
}

std::string FakeMcpHost::key() const {
    std::lock_guard lock(mutex_);
    return key_;
}

void FakeMcpHost::setKey(std::string key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
}

std::string FakeMcpHost::listeningRecord(int port, const std::string& key, int pid) {
    return json{{"port", port}, {"key", key}, {"pid", pid}}.dump();
}

std::string FakeMcpHost::failedRecord(int pid) {
    return json{{"failed", true}, {"pid", pid}}.dump();
}

json FakeMcpHost::tools() {
    auto tool = [](const char* name, const char* description, json properties) {
        return json{{"name", name},
                    {"description", description},
                    {"inputSchema", {{"type", "object"}, {"properties", std::move(properties)}}}};
    };
    return json::array({
        tool("tarrow_overview", "Storage per account and status.", json::object()),
        tool("tarrow_find", "Finds files by name.", {{"name", {{"type", "string"}}}}),
        tool("tarrow_keep", "Keeps files on this Mac.", {{"paths", {{"type", "array"}}}}),
    });
}

Reply FakeMcpHost::handle(const Call& call) {
    const auto& request = call.request;
    if (request.header("Authorization").value_or("") != "Bearer " + key())
        return Reply::json(401, {{"error", {{"message", "Unauthorized"}}}});

    json message = json::parse(request.body, nullptr, false);
    if (message.is_discarded())
        return Reply::json(400, {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}});
    if (!message.is_object() || !message.contains("method") || !message.contains("id")) return Reply::empty(202);

    const json id = message["id"];
    const std::string method = message["method"].is_string() ? message["method"].get<std::string>() : "";
    const json params = message.value("params", json::object());
    if (onRequest) onRequest(method);

    if (method == "initialize") {
        return result(id, {{"protocolVersion", params.value("protocolVersion", "2025-06-18")},
                           {"capabilities", {{"tools", {{"listChanged", true}}}}},
                           {"serverInfo", {{"name", "tarrow-host"}, {"version", "9.9"}}}});
    }
    if (method == "ping") return result(id, json::object());
    if (method == "tools/list") return result(id, {{"tools", tools()}});
    if (method == "tools/call") {
        json args = params.value("arguments", json::object());
        return result(id, {{"content", json::array({{{"type", "text"}, {"text", args.dump()}}})}});
    }
    if (method == "fake/reply") {
        Reply reply;
        reply.status = params.value("status", 200);
        reply.body = params.value("body", "");
        std::string type = params.value("contentType", "application/json");
        if (!type.empty()) reply.headers.emplace_back("Content-Type", type);
        return reply;
    }
    if (method == "fake/echo_body") return result(id, {{"body", request.body}});
    if (method == "fake/drop") {
        Reply reply;
        reply.stream = [](const std::function<bool(std::string_view)>&) { return false; };
        return reply;
    }
    if (method == "fake/exit") {
        if (onExit) onExit();
        return Reply::empty(500);
    }
    if (method == "fake/rotate_key") {
        std::string fresh;
        {
            std::lock_guard lock(mutex_);
            if (!rotated_) {
                rotated_ = true;
                key_ += "-rotated";
                fresh = key_;
            }
        }
        if (fresh.empty()) return result(id, {{"rotated", true}});
        if (onKeyChanged) onKeyChanged(fresh);
        return Reply::json(401, {{"error", {{"message", "key rotated"}}}});
    }
    if (method == "fake/slow") {
        std::this_thread::sleep_for(std::chrono::duration<double>(params.value("seconds", 1.0)));
        return result(id, {{"slow", true}});
    }
    return Reply::json(200, {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
}

}  // namespace tarrow::fakes
