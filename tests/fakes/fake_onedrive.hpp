#pragma once
// A stateful fake of the Graph drive routes the OneDrive backend uses, on
// 127.0.0.1:
//
//   /v1.0/me/drive/special/approot                 the app folder
//   /v1.0/me/drive/items/{id}                      GET, PATCH, DELETE
//   /v1.0/me/drive/items/{parent}:/{name}:         GET by path (names percent-decoded)
//   /v1.0/me/drive/items/{id}/children             GET (paged by absolute next links), POST folder
//   /v1.0/me/drive/items/{id}/thumbnails/0/{size}/content   302 to /thumbs/...
//   /v1.0/me/drive/items/{id}/content              GET: 302 to a signed /dl/ address; PUT
//   /v1.0/me/drive/items/{parent}:/{name}:/content PUT (conflict behaviour rename or replace)
//   .../createUploadSession                        POST: an /upload/{session} address
//   /v1.0/me/drive/items/{id}/delta                token=latest, paging, delta links, 410
//   /dl/{id}?sig=...                               download host: Range, expiry, switches
//   /upload/{session}                              PUT chunks (Content-Range), GET status
//   /thumbs/{id}/{size}                            thumbnail images
//
// Graph routes demand "Authorization: Bearer <token>" (any non-empty token
// until setToken); the download, upload and thumbnail hosts take none and
// record any that arrives, and the upload host answers 401 to one. As the
// service does, the fake compares names by their NFC lower case, refuses
// path escapes that do not decode, takes upload fragments only in multiples
// of 320 KiB (the last excepted) and under 60 MiB, and keeps the file's date
// (fileSystemInfo) apart from its own time of change. Faults are scripted on
// the kit: server().script(...).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_server.hpp"

namespace tarrow::fakes {

class FakeOneDrive {
public:
    enum class Kind { file, folder, other };
    struct Item {
        std::string id;
        std::string parent;  // "" for the drive's root
        std::string name;
        Kind kind = Kind::file;
        std::shared_ptr<const std::string> content;  // files
        std::string cTag;
        // The service's own time of the last change (the top-level date).
        std::string modified;
        std::string created = "2024-04-01T08:00:00Z";
        // fileSystemInfo's date: the one an upload session sent, else the
        // time the contents arrived; moves and renames leave it.
        std::string fileModified;
        bool deleted = false;
        std::optional<std::string> thumbnail;  // image bytes
        std::uint64_t changed = 0;  // change number of the last change
        std::uint64_t order = 0;    // listing order
    };

    explicit FakeOneDrive(ServerOptions options = {});
    ~FakeOneDrive();
    FakeOneDrive(const FakeOneDrive&) = delete;
    FakeOneDrive& operator=(const FakeOneDrive&) = delete;

    FakeServer& server() { return server_; }
    // Graph service root: "http://127.0.0.1:<port>/v1.0".
    std::string base() const { return server_.baseUrl() + "/v1.0"; }

    // --- authorisation ---
    // Only this token is accepted from now on (rotation: the old one gets 401).
    void setToken(std::string token);
    // Graph requests that came without any bearer token.
    std::vector<RecordedRequest> requestsWithoutBearer() const;
    // Requests to the download, upload and thumbnail hosts that carried one.
    std::vector<RecordedRequest> leakedBearers() const;

    // --- state ---
    std::string appFolderId() const { return appFolder_; }
    std::string rootId() const { return root_; }
    // Ids are made up unless given; they hold a "!" like the service's.
    std::string addFolder(const std::string& parent, const std::string& name, std::string id = "");
    std::string addFile(const std::string& parent, const std::string& name, std::string content, std::string id = "");
    // An item that is neither file nor folder (a package, say).
    std::string addOther(const std::string& parent, const std::string& name, std::string id = "");
    void setThumbnail(const std::string& id, std::string bytes);
    // Marks the item and everything under it deleted (tombstones stay for the delta feed).
    void remove(const std::string& id);
    // Moves and renames as the service would, counting as a change.
    void move(const std::string& id, const std::string& parent, std::optional<std::string> name = std::nullopt);
    std::optional<Item> find(const std::string& id) const;
    // The live child of that name (case-insensitive like the service).
    std::optional<Item> childNamed(const std::string& parent, const std::string& name) const;
    std::vector<Item> liveChildren(const std::string& parent) const;
    std::string contentOf(const std::string& id) const;

    // --- switches ---
    // Children and delta page size (the service's own cap is 200).
    void setPageSize(int size);
    // Download addresses already handed out answer this status from now on.
    void revokeLinks(int status = 403);
    // Seconds a download address stays good, on the process clock.
    void setLinkLifetime(double seconds);
    void setIgnoreRange(bool on);
    // 206 answers carry one byte less than asked.
    void setShortRanges(bool on);
    // 206 answers carry as many bytes as asked, from `by` bytes further on,
    // and say so in their Content-Range.
    void setShiftedRanges(std::int64_t by);
    // Delta cursors handed out so far answer 410 resyncRequired.
    void expireDeltaTokens();
    // Upload sessions are forgotten (their address answers 404).
    void loseUploadSessions();
    // The last chunk's answer carries an item without facets.
    void setBareFinalUpload(bool on);
    // When set, a delta request with "token=latest" answers 400.
    void setRefuseLatestToken(bool on);
    // Next and delta links handed out from now on name this service root
    // ("http://127.0.0.1:<port>") instead of the fake's own: a link that
    // leaves Graph. Empty restores the fake's own.
    void setLinkOrigin(std::string root);
    // Listing and delta pages name themselves as their next page, for ever.
    void setRepeatingPages(bool on);

    // --- observation ---
    std::size_t contentAddressRequests() const;
    std::size_t downloadRequests() const;
    // Bodies of the requests that opened upload sessions, in order.
    std::vector<nlohmann::json> sessionRequests() const;
    // Content-Range headers of the chunk PUTs, in order.
    std::vector<std::string> chunkRanges() const;

    // A Graph error answer: {"error":{"code":code,"message":...}}.
    static Fault graphError(int status, const std::string& code, HeaderList headers = {});

private:
    struct UploadSession {
        std::optional<std::string> replacing;
        std::string parent;
        std::string name;
        std::string conflict;
        std::string received;
        std::int64_t total = -1;
        std::optional<std::string> lastModified;
    };

    void install();
    bool authorised(const RecordedRequest& r) const;
    Reply unauthorised() const;
    Item& put(Item item);                 // lock held
    std::string add(const std::string& parent, const std::string& name, Kind kind, std::string id,
                    std::shared_ptr<const std::string> content = nullptr);
    void touch(Item& item);               // lock held
    std::string newId();                  // lock held
    bool isUnder(const Item& item, const std::string& ancestor) const;  // lock held
    const Item* live(const std::string& id) const;                    // lock held
    const Item* liveChild(const std::string& parent, const std::string& name, const std::string& except = "") const;
    std::string uniqueName(const std::string& parent, const std::string& name) const;  // lock held
    // The item as Graph writes it, cut to the request's "$select" (lock held).
    nlohmann::json toJson(const Item& item, const RecordedRequest& r, bool withDownload);
    std::string signedLink(const std::string& id);  // lock held
    std::string pageLink(const std::string& rawTarget) const;  // lock held
    std::int64_t sizeOf(const Item& item) const;    // lock held
    Reply storeFile(const std::optional<std::string>& replacing, const std::string& parent, const std::string& name,
                    const std::string& conflict, std::string bytes, const std::optional<std::string>& modified,
                    const RecordedRequest& r);
    Reply listChildren(const std::string& id, const RecordedRequest& r);
    Reply delta(const std::string& id, const RecordedRequest& r);
    Reply download(const std::string& id, const RecordedRequest& r);
    Reply chunk(const std::string& session, const RecordedRequest& r);

    FakeServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, Item> items_;
    std::string root_;
    std::string appFolder_;
    std::optional<std::string> token_;
    std::uint64_t nextId_ = 1;
    std::uint64_t clock_ = 1;  // change numbers
    std::uint64_t order_ = 1;
    int pageSize_ = 200;
    // A download address names one version of the contents: it keeps
    // serving those bytes after the item's contents change.
    struct Link {
        double issued = 0;
        std::string id;
        std::shared_ptr<const std::string> content;
    };
    std::map<std::string, Link> links_;  // by signature
    std::set<std::string> revoked_;
    int revokedStatus_ = 403;
    double linkLifetime_ = 3600;
    std::uint64_t nextSig_ = 1;
    bool shortRanges_ = false;
    std::int64_t shift_ = 0;
    std::shared_ptr<bool> ignoreRange_ = std::make_shared<bool>(false);
    std::optional<std::uint64_t> deltaFloor_;  // tokens at or below it answer 410
    bool refuseLatest_ = false;
    std::string linkOrigin_;
    bool repeatingPages_ = false;
    std::map<std::string, UploadSession> sessions_;
    std::uint64_t nextSession_ = 1;
    bool bareFinal_ = false;
    std::vector<std::string> chunkRanges_;
    std::vector<nlohmann::json> sessionBodies_;
    std::size_t contentRequests_ = 0;
    std::size_t downloads_ = 0;
};

}  // namespace tarrow::fakes
