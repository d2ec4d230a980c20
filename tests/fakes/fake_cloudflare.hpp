#pragma once
// A stateful stand-in for the person's storage endpoint and its JSON API under
// "/v1": folders, items, blobs with byte ranges, the bin, a cursor and change
// feed, single PUT uploads and multipart uploads.
//
//   FakeCloudflare fake;                         // token "test-token"
//   auto docs = fake.addFolder("root", "Docs");
//   fake.addFile(docs, "a.txt", "hello");
//   store endpoint: fake.endpoint()              // "http://127.0.0.1:<port>"
//   fake.server().script("GET", R"(/v1/folder/.*)", {Fault::status(503)});
//   fake.server().requests()                     // every request, raw target
//
// Every request must carry "Authorization: Bearer <token>"; others get 401
// {"error":"badToken"}. Ids are made by the fake ("f1", "f2", ...) unless a
// test seeds its own. Entries are one-letter objects: files carry "s", "r",
// "m", "c"; folders carry "d": true, "r": null and no "s"; every entry also
// carries an unknown key "k" that clients must ignore.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_server.hpp"

namespace tarrow::fakes {

class FakeCloudflare {
public:
    struct Item {
        std::string id;
        std::string parent;  // "" for the root
        std::string name;
        bool isFolder = false;
        std::shared_ptr<const std::string> content;  // files only
        std::string revision;                        // files only
        std::int64_t modifiedMs = 0;
        std::int64_t createdMs = 0;
        bool binned = false;
    };

    explicit FakeCloudflare(ServerOptions options = {});
    ~FakeCloudflare();
    FakeCloudflare(const FakeCloudflare&) = delete;
    FakeCloudflare& operator=(const FakeCloudflare&) = delete;

    FakeServer& server() { return server_; }
    // Base address of the endpoint; any path the client adds to it is ignored.
    std::string endpoint() const { return server_.baseUrl(); }

    void setToken(std::string token);
    std::string token() const;

    // Seeding; an empty id lets the fake make one. Returns the id.
    std::string addFolder(const std::string& parent, const std::string& name, const std::string& id = "");
    std::string addFile(const std::string& parent, const std::string& name, std::string bytes,
                        const std::string& id = "", std::int64_t modifiedMs = 1'700'000'000'000);

    std::optional<Item> find(const std::string& id) const;
    // Content of a file, or nullopt when there is none.
    std::optional<std::string> content(const std::string& id) const;
    // Ids of the items directly in the folder (binned ones left out).
    std::vector<std::string> childIds(const std::string& folder) const;

    // Serve blobs whole with 200, whatever the Range header says.
    void setIgnoreRange(bool on);
    // Every cursor handed out so far becomes unknown (410).
    void expireCursors();
    // Multipart uploads begun and neither completed nor aborted.
    std::size_t openUploads() const;
    // JSON bodies of the requests with the method whose raw path matches the
    // pattern, in order of arrival; kept even when the server logs no bodies.
    std::vector<nlohmann::json> jsonBodies(const std::string& method, const std::string& pathPattern) const;

private:
    struct Upload {
        std::string id;  // the item it writes
        std::string parent;
        std::string name;
        std::optional<std::string> replacing;
        std::map<std::int64_t, std::pair<std::string, std::string>> parts;  // n -> (etag, bytes)
    };

    void installRoutes();
    Reply guarded(const Call& call, const std::function<Reply(const Call&)>& handler);

    // Everything below runs with mutex_ held.
    std::string newId();
    std::string newRevision();
    bool visible(const std::string& id) const;  // exists and neither it nor an ancestor is binned
    bool isVisibleFolder(const std::string& id) const;
    bool isUnder(const std::string& id, const std::string& ancestor) const;
    void touch(const std::string& folder);
    void touchTree(const std::string& id);
    nlohmann::json entry(const Item& item) const;
    nlohmann::json single(const Item& item) const;
    nlohmann::json listing(const std::string& folder) const;
    std::string cursor() const;

    mutable std::mutex mutex_;
    std::string token_ = "test-token";
    std::map<std::string, Item> items_;
    std::map<std::string, Upload> uploads_;
    std::vector<std::pair<std::uint64_t, std::string>> changeLog_;  // (version, folder id)
    std::uint64_t version_ = 0;
    std::uint64_t epoch_ = 1;
    std::uint64_t counter_ = 0;
    bool ignoreRange_ = false;
    std::vector<std::tuple<std::string, std::string, nlohmann::json>> jsonLog_;  // method, path, body

    // Last: stopped first when the fake goes away, so no handler outlives the state.
    FakeServer server_;
};

}  // namespace tarrow::fakes
