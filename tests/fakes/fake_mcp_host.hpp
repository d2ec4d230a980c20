#pragma once
// A stand-in for the host app's local MCP API: POST /mcp on 127.0.0.1 with a
// bearer key, answering stateless JSON-RPC.
//
//   initialize, ping, tools/list (a few tarrow_* tools), tools/call (echoes its
//   arguments as text content); notifications and responses get 202.
//   Scripted answers, chosen by the request itself:
//     "fake/reply"      params {status, body, contentType}: exactly that answer
//     "fake/echo_body"  the raw request body as the result's "body"
//     "fake/drop"       the connection is cut before any answer
//     "fake/exit"       calls onExit (the program ends the process)
//     "fake/rotate_key" the first call rotates the key (onKeyChanged) and gets
//                       401; calls with the new key get a result
//     "fake/slow"       params {seconds}: answers after that long
//   Anything else: JSON-RPC error -32601.
#include <functional>
#include <mutex>
#include <string>

#include "fakes/fake_server.hpp"

namespace tarrow::fakes {

class FakeMcpHost {
public:
    explicit FakeMcpHost(std::string key = "host-key-1");

    int port() const { return server_.port(); }
    std::string key() const;
    void setKey(std::string key);
    // The request log and per-request fault scripts ("POST", "/mcp").
    FakeServer& server() { return server_; }

    // Called with the new key after "fake/rotate_key" changed it.
    std::function<void(const std::string& key)> onKeyChanged;
    std::function<void()> onExit;
    // Called with the method of every request that passed the key check, before it is served.
    std::function<void(const std::string& method)> onRequest;

    // Endpoint file records as the host writes them.
    static std::string listeningRecord(int port, const std::string& key, int pid);
    static std::string failedRecord(int pid);
    // The tools/list result the host serves.
    static nlohmann::json tools();

private:
    Reply handle(const Call& call);

    mutable std::mutex mutex_;
    std::string key_;
    bool rotated_ = false;
    FakeServer server_;
};

}  // namespace tarrow::fakes
