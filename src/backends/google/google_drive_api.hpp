#pragma once
// Client of the Drive v3 REST API for one account: request building, the
// authorised send loop with its back-off and one token renewal, the service's
// records, and the operations the Google store is made of.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/http/http.hpp"
#include "platform/json.hpp"

namespace tarrow {

class GoogleDriveAPI {
public:
    // Real service address; tests point `base` at a local fake instead.
    static constexpr const char* kDefaultBase = "https://www.googleapis.com";
    static constexpr const char* kFolderType = "application/vnd.google-apps.folder";
    // The eleven fields every file record is asked for, in record order.
    static constexpr const char* kFileFields =
        "id,name,mimeType,size,md5Checksum,modifiedTime,createdTime,parents,trashed,thumbnailLink,headRevisionId";
    // Longest range read in one request; longer ones are split over the lanes.
    static constexpr int kMaxParts = 8;

    using Query = std::map<std::string, std::string>;  // sorted by name: stable URLs
    using TokenFn = std::function<std::string()>;      // may throw
    using RefusedFn = std::function<void()>;
    using LogHook = std::function<void(const std::string&)>;
    using Progress = std::function<void(std::int64_t confirmed, std::int64_t total)>;
    using Builder = std::function<platform::http::Request()>;

    // A refused answer. `status` is 0 when no HTTP status applies.
    struct Failure : std::exception {
        int status = 0;
        std::optional<std::string> reason;

        Failure(int s, std::optional<std::string> r = std::nullopt);
        // "Google HTTP 429 gave up", "Google HTTP 0".
        std::string description() const;
        const char* what() const noexcept override { return text_.c_str(); }

    private:
        std::string text_;
    };

    // An answer body that is not the record it should be.
    struct DecodeError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    struct File {
        std::string id;
        std::string name;
        std::optional<std::string> mimeType;
        std::optional<std::string> size;
        std::optional<std::string> md5Checksum;
        std::optional<std::string> modifiedTime;
        std::optional<std::string> createdTime;
        std::optional<std::vector<std::string>> parents;
        std::optional<bool> trashed;
        std::optional<std::string> thumbnailLink;
        std::optional<std::string> headRevisionId;

        // The service's own document types (not folders) have no bytes to read.
        bool isGoogleDocument() const;
        bool isFolder() const { return mimeType && *mimeType == kFolderType; }
        std::int64_t byteCount() const;
        std::string revisionText() const;
        friend bool operator==(const File&, const File&) = default;
    };

    struct List {
        std::vector<File> files;
    };
    struct Page {
        std::vector<File> files;
        std::optional<std::string> nextPageToken;
    };
    struct Raw {
        std::string startPageToken;
    };
    struct Change {
        std::string fileId;
        std::optional<bool> removed;
        std::optional<File> file;
    };
    struct ChangePage {
        std::vector<Change> changes;
        std::optional<std::string> nextPageToken;
        std::optional<std::string> newStartPageToken;
    };
    struct ChangeList {
        std::vector<Change> changes;
        std::string next;
    };

    TokenFn token;
    RefusedFn refused;
    std::string base;
    platform::http::Client* session = nullptr;  // not owned; outlives every copy
    std::vector<platform::http::Client*> lanes;  // empty: ranged-read parts go through `session`

    // `lanes` is the process's session pool when `session` is the shared
    // session, and empty otherwise.
    GoogleDriveAPI(TokenFn token, RefusedFn refused, std::string base = kDefaultBase,
                   platform::http::Client* session = &platform::http::sharedClient());

    // Process-wide hook for the ranged-read log line; empty means no logging.
    static void setLog(LogHook hook);
    static LogHook log();

    // `path` is a relative path whose segments are already encoded (see fileSegment).
    std::string url(std::string_view path, const Query& query = {}) const;
    // An id as one encoded path segment, so "/" or "?" in it never changes the
    // address. "", "." and ".." would name another path: Failure 404 "notFound".
    static std::string fileSegment(std::string_view id);
    // A name the service would store differently (invalid UTF-8): Failure 0 "badName".
    static void checkName(std::string_view name);
    // Calls `page` with the walk's token (none first, unless `first` is given)
    // until it returns no next token. A token already used in this walk would
    // loop for ever: Failure 0 "badReply".
    using PageFn = std::function<std::optional<std::string>(const std::optional<std::string>& token)>;
    static void walkPages(std::optional<std::string> first, const PageFn& page);
    // An id inside a single-quoted literal of the search language.
    static std::string quoteLiteral(std::string_view text);

    // Request builders: 60 s time-out, no Authorization (send adds it).
    platform::http::Request searchRequest(const std::string& expression) const;
    platform::http::Request fileRequest(const std::string& id) const;
    platform::http::Request listRequest(const Query& query) const;
    platform::http::Request rangeRequest(const std::string& id, std::int64_t lower, std::int64_t upper) const;
    platform::http::Request createRequest(std::string json) const;
    platform::http::Request patchRequest(const std::string& id, const Query& query, std::string json) const;
    platform::http::Request trashRequest(const std::string& id, std::string json) const;
    platform::http::Request startTokenRequest() const;
    platform::http::Request changesRequest(const Query& query) const;
    platform::http::Request uploadSessionRequest(const std::optional<std::string>& replacing, const std::string& url,
                                       std::string json, std::int64_t size) const;

    // Sends a fresh request per attempt with the bearer token; up to five
    // attempts, waiting 1, 2, 4 and 8 s after throttling or a server error;
    // one token renewal after a 401 to a request that carried the token;
    // transport errors are never retried.
    platform::http::Response send(const Builder& build, const std::set<int>& accepted = {},
                        platform::http::Client* lane = nullptr) const;

    template <class T>
    T fetch(const Builder& build) const {
        return decode<T>(send(build).body);
    }

    // The reason word of an error body, when it is a plain word.
    static std::optional<std::string> failureReason(std::string_view body);
    static bool isThrottled(int status, const std::optional<std::string>& reason);

    template <class T>
    static T decode(std::string_view body);

    // One item's record.
    File file(const std::string& id) const;

    // Folders, listings and metadata.
    std::string appFolder(const std::optional<std::string>& known) const;
    File makeFolder(const std::string& name, const std::string& parent) const;
    std::vector<File> children(const std::string& folder) const;

    // Updates and bin.
    File update(const std::string& id, const std::optional<std::string>& name,
                const std::optional<std::string>& from, const std::optional<std::string>& to) const;
    void trash(const std::string& id) const;
    void untrash(const std::string& id) const;

    // Contents.
    std::string read(const std::string& id, std::int64_t lower, std::int64_t upper) const;
    // The same bytes written into `out`, which holds exactly upper - lower of them.
    void readInto(const std::string& id, std::int64_t lower, std::int64_t upper, std::span<char> out) const;
    void download(const std::string& id, const std::string& destination) const;
    File upload(const std::string& file, const std::string& name, const std::optional<std::string>& parent,
                const std::optional<std::string>& replacing, std::optional<platform::Date> modified,
                std::int64_t chunk, const Progress& progress) const;

    // Thumbnails and the change feed.
    std::optional<std::string> thumbnail(const File& file, int pixels) const;
    ChangeList changes(const std::string& pageToken) const;

    // An absolute http or https address with a host.
    static bool isWebAddress(std::string_view address);
    // Whether an address has the same scheme, host and port as `base`.
    bool isOwnOrigin(std::string_view address) const;

private:
    platform::http::Request request(const std::string& method, const std::string& url,
                          std::optional<std::string> json = std::nullopt) const;
    // The file's bytes to an open upload session, from the start.
    File sendToSession(const std::string& path, std::int64_t size, std::int64_t chunk, const std::string& target,
                       const Progress& progress) const;
};

// The eight sessions over which ranged reads spread, made on first use and
// shared by every account.
const std::vector<platform::http::Client*>& sessionPool();

void from_json(const platform::json::Json& j, GoogleDriveAPI::File& out);
void from_json(const platform::json::Json& j, GoogleDriveAPI::List& out);
void from_json(const platform::json::Json& j, GoogleDriveAPI::Page& out);
void from_json(const platform::json::Json& j, GoogleDriveAPI::Raw& out);
void from_json(const platform::json::Json& j, GoogleDriveAPI::Change& out);
void from_json(const platform::json::Json& j, GoogleDriveAPI::ChangePage& out);

template <class T>
T GoogleDriveAPI::decode(std::string_view body) {
    auto parsed = platform::json::parse(body);
    if (!parsed) throw DecodeError("answer is not JSON");
    T out;
    from_json(*parsed, out);
    return out;
}

}  // namespace tarrow
