#pragma once
// A stateful fake of the Drive v3 service on 127.0.0.1, on the fake-service kit.
//
//   tarrow::fakes::FakeGoogle drive;                 // token "token-1" accepted
//   auto folder = drive.addFolder("Photos");         // under "root"
//   auto file = drive.addFile("a.jpg", folder, patternBytes(4096));
//   GoogleDriveAPI api([&] { return drive.token(); }, [&] { drive.rotateToken(); }, drive.baseUrl());
//   drive.server().script("GET", R"(/drive/v3/files)", {Fault::status(503)});
//   drive.server().requests() ...                    // the request log
//
// Served: files search and listing (the two query shapes the client sends;
// anything else answers 400), metadata, alt=media with byte ranges, folder
// creation, PATCH for rename/move/trash, resumable upload sessions, the change
// feed and its start token, and thumbnail images (no auth check). The My Drive
// root has the id "root". Every change of state is appended to the change feed.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_server.hpp"

namespace tarrow::fakes {

class FakeGoogle {
public:
    static constexpr const char* kFolderType = "application/vnd.google-apps.folder";
    static constexpr const char* kDocumentType = "application/vnd.google-apps.document";
    static constexpr const char* kShortcutType = "application/vnd.google-apps.shortcut";

    struct Item {
        std::string id;
        std::string name;
        std::string mimeType = "application/octet-stream";
        std::vector<std::string> parents;
        bool trashed = false;
        std::shared_ptr<const std::string> content;  // files only
        std::string modifiedTime = "2024-05-01T10:20:30.000Z";
        std::string createdTime = "2024-05-01T10:20:30.000Z";
        std::string headRevisionId;
        std::optional<std::string> thumbnail;  // image bytes; gives the record a thumbnailLink
        bool withChecksum = true;              // false leaves md5Checksum out of the record
        // The checksum of `summed`, cached per content as the service keeps
        // it, so records of a large file keep the lock hold time short.
        mutable std::shared_ptr<const std::string> summed;
        mutable std::string sum;
        bool isFolder() const { return mimeType == kFolderType; }
    };

    struct UploadSession {
        std::string id;
        std::optional<std::string> replacing;
        nlohmann::json metadata;
        std::int64_t size = 0;
        std::string received;
        // The stored file's record, once the last byte is in: asked for its
        // state, a complete session answers with it.
        std::optional<nlohmann::json> done;
    };

    explicit FakeGoogle(ServerOptions options = {});
    ~FakeGoogle();
    FakeGoogle(const FakeGoogle&) = delete;
    FakeGoogle& operator=(const FakeGoogle&) = delete;

    FakeServer& server() { return server_; }
    std::string baseUrl() const { return server_.baseUrl(); }

    // Bearer check: only "Bearer " + token() is accepted; rotateToken() makes a
    // new one (the old one is refused from then on).
    std::string token() const;
    void rotateToken();
    void setToken(std::string token);
    // Counts of rotateToken() calls.
    int rotations() const;

    // State. Ids are made up ("f1", "f2", ...) unless given.
    std::string addFolder(const std::string& name, const std::string& parent = "root");
    std::string addFile(const std::string& name, const std::string& parent, std::string content,
                        std::string mimeType = "application/octet-stream");
    std::string addItem(Item item);  // empty id: one is made
    std::optional<Item> item(const std::string& id) const;
    void editItem(const std::string& id, const std::function<void(Item&)>& edit);
    // Deletes for good (the change feed reports it as removed).
    void removeItem(const std::string& id);
    std::size_t itemCount() const;
    // The record as the service sends it.
    nlohmann::json record(const std::string& id) const;

    // Listing pages hold at most this many records (the request's pageSize caps too).
    void setPageSize(int size);
    // Media requests answer 200 with the whole file whatever Range says.
    void setIgnoreRange(bool on);
    // Real seconds each media request waits before answering (benchmarks).
    void setMediaLatency(double seconds);
    // Media bodies go out at most this fast per request (0: no limit; benchmarks).
    void setMediaRate(double bytesPerSecond);

    // Upload sessions: Location on a second fake host (another origin).
    void setUploadOnOtherHost(bool on);
    // At most this many bytes of each chunk are kept (0: all).
    void setAcceptLimit(std::int64_t bytes);
    // Forgets every open session: their requests get 404 from now on.
    void expireUploadSessions();
    std::size_t openUploadSessions() const;
    // The server that answers upload sessions (the second host when it is on).
    FakeServer& uploadHost();
    // Requests that reached the upload host (the second host when it is on).
    std::vector<RecordedRequest> uploadRequests() const;

    // Change feed: tokens below this answer `status` (404 or 410).
    void expireChangeTokensBefore(std::int64_t token, int status = 410);
    // Appends an entry by hand (a change whose file record is the current one).
    void addChange(const std::string& fileId, bool removed = false);
    std::int64_t currentChangeToken() const;

    // Error body as the service writes it.
    static std::string errorBody(int code, const std::string& reason, const std::string& status = "");

private:
    Reply handleFiles(const Call& call);
    Reply handleFile(const Call& call, const std::string& id);
    Reply handleCreate(const Call& call);
    Reply handlePatch(const Call& call, const std::string& id);
    Reply handleMedia(const Call& call, const std::string& id);
    Reply handleStartUpload(const Call& call, std::optional<std::string> replacing);
    Reply handleChunk(const Call& call, const std::string& session);
    Reply handleChanges(const Call& call);
    Reply handleStartToken(const Call& call);
    Reply handleThumbnail(const Call& call);
    std::optional<Reply> refuseToken(const RecordedRequest& request) const;
    void installUploadRoutes(FakeServer& server);
    nlohmann::json recordLocked(const Item& item) const;
    std::string newIdLocked();
    void changedLocked(const std::string& id, bool removed = false);

    mutable std::mutex mutex_;
    std::map<std::string, Item> items_;
    std::vector<std::string> order_;  // creation order, for stable listings
    std::map<std::string, UploadSession> sessions_;
    struct ChangeEntry {
        std::string fileId;
        bool removed = false;
    };
    std::vector<ChangeEntry> changes_;
    std::int64_t expiredBefore_ = 0;
    int expiredStatus_ = 410;
    std::string token_ = "token-1";
    int rotations_ = 0;
    int nextId_ = 1;
    int pageSize_ = 1000;
    bool ignoreRange_ = false;
    double mediaLatency_ = 0;
    double mediaRate_ = 0;
    std::int64_t acceptLimit_ = 0;
    bool uploadElsewhere_ = false;

    FakeServer server_;
    std::unique_ptr<FakeServer> uploadHost_;
};

}  // namespace tarrow::fakes
