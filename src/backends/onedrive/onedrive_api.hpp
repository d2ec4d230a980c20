#pragma once
// Microsoft Graph client for one OneDrive account, and that account's store.
//
// Copies of one account's client share the token closures, the HTTP session
// and one Memo (app folder id, bin folder id, cached download addresses).
// Every call blocks its thread; many calls may run at once.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/http/http.hpp"
#include "platform/json.hpp"
#include "shared/records.hpp"
#include "shared/storage_failure.hpp"
#include "shared/storage_provider.hpp"
#include "platform/mutex.hpp"

namespace tarrow {

class OneDriveAPI : public StorageProvider {
public:
    // Gives the account's current access token; may throw (StorageFailure).
    using Token = std::function<std::string()>;
    // Called after HTTP 401, before the one repeat; asks for a fresh token.
    using Refused = std::function<void()>;
    using LogHook = std::function<void(const std::string&)>;
    // Seconds east of UTC at an instant; bin stamps are written in this zone.
    using TimeZone = std::function<std::int64_t(Date)>;

    static constexpr const char* kDefaultBase = "https://graph.microsoft.com/v1.0";
    static constexpr std::int64_t kMaxFileSize = 268435456000;
    static const std::string itemFields;
    static const std::string binFolderName;

    // Per-account cache shared by every copy of the account's client. The lock
    // is held for one read or write at a time, never across a request.
    class Memo {
    public:
        // The cached download address while younger than 1,800 s.
        std::optional<std::string> link(const std::string& id);
        // Stores the address with the current time; nullopt removes the entry.
        void setLink(const std::optional<std::string>& address, const std::string& id);
        std::optional<std::string> bin();
        void setBin(std::optional<std::string> id);
        std::optional<std::string> root();
        void setRoot(std::string id);

    private:
        platform::Mutex lock_;
        std::map<std::string, std::pair<std::string, Date>> links_ GUARDED_BY(lock_);
        std::optional<std::string> bin_ GUARDED_BY(lock_);
        std::optional<std::string> root_ GUARDED_BY(lock_);
    };

    // One Graph drive item as the records of this backend decode it.
    struct DriveItem {
        struct Parent {
            std::optional<std::string> id;
        };
        // The dates the client gave; the top-level ones are the service's own.
        struct FileSystemInfo {
            std::optional<std::string> lastModifiedDateTime;
        };
        std::string id;
        std::optional<std::string> name;
        std::optional<std::int64_t> size;
        bool file = false;
        bool folder = false;
        bool deleted = false;
        std::optional<Parent> parentReference;
        std::optional<std::string> lastModifiedDateTime;
        std::optional<std::string> createdDateTime;
        std::optional<std::string> cTag;
        std::optional<std::string> downloadUrl;
        std::optional<FileSystemInfo> fileSystemInfo;

        std::optional<std::string> parentId() const {
            return parentReference ? parentReference->id : std::nullopt;
        }
        RemoteItem remoteItem() const;
    };
    struct Page {
        std::vector<DriveItem> value;
        std::optional<std::string> next;
        std::optional<std::string> delta;
    };
    struct Web {
        std::optional<std::string> webUrl;
    };
    struct Session {
        std::string uploadUrl;
    };
    struct Status {
        std::optional<std::vector<std::string>> nextExpectedRanges;
    };

    OneDriveAPI(Token token, Refused refused, std::string base = kDefaultBase,
                platform::http::Client* session = nullptr, std::shared_ptr<Memo> memo = nullptr,
                StorageLimits limits = defaultLimits());

    static StorageLimits defaultLimits();
    const std::string& base() const { return base_; }
    const std::shared_ptr<Memo>& memo() const { return memo_; }
    // Local time zone of bin stamps (default: the machine's).
    void setTimeZone(TimeZone zone) { zone_ = std::move(zone); }

    // Process-wide log hook; absent until set. Lines are dropped while absent.
    static void setLog(LogHook hook);

    // --- request core ---
    // Every byte outside A-Z a-z 0-9 - . _ ~ becomes %XX.
    static std::string pathSegment(std::string_view text);
    // base + path (already encoded) + query items sorted by name.
    std::string url(const std::string& path, const std::map<std::string, std::string>& query = {}) const;
    static platform::http::Request pageRequest(const std::string& url);
    // One logical request with its retries; returns the first accepted reply.
    platform::http::Response send(const std::function<platform::http::Request()>& build,
                                  const std::set<int>& accept, bool follow, bool auth) const;
    DriveItem getItem(const std::string& url) const;
    static StorageFailure failure(int status, std::string_view body);
    // A name that is not UTF-8 would reach the service changed (JSON bodies
    // carry U+FFFD): it fails before anything is sent, nameNotAllowed "badName".
    static void checkName(const std::string& name);
    static std::optional<std::string> errorCode(const platform::json::Json& json);
    // The text when it is an absolute http or https address, else nullopt.
    static std::optional<std::string> usableAddress(std::string_view text);
    // A link that Graph handed out, checked before it gets the token: one
    // that is no address fails with `unusable` as the reason, one that
    // leaves the service root's origin with "badReply".
    std::string graphLink(std::string_view text, const char* unusable) const;

    // How a walk over a Graph collection ended.
    enum class WalkEnd { taken, lastPage, gone };
    // Reads a collection page by page from `first`, handing each page to
    // `take`, which returns true once it has what it came for (taken). A page
    // without a next link ends the walk (lastPage); with `goneEnds`, so does
    // a 410 (gone). Every link passes graphLink, and a link already
    // followed in this walk fails it ("badReply"): a cycle of next links
    // never loops forever.
    WalkEnd walkPages(const std::string& first, const std::function<bool(Page&)>& take, const char* unusable,
                      bool goneEnds = false) const;

    // --- records ---
    static bool decode(const platform::json::Json& j, DriveItem& out);
    static bool decode(const platform::json::Json& j, Page& out);
    static bool decode(const platform::json::Json& j, Web& out);
    static bool decode(const platform::json::Json& j, Session& out);
    static bool decode(const platform::json::Json& j, Status& out);
    static bool refusesName(const std::string& name);

    // --- the store ---
    StorageLimits limits() const override { return limits_; }
    std::string ensureRoot(const std::optional<std::string>& known) override;
    std::vector<RemoteItem> children(const std::string& folder) override;
    RemoteItem item(const std::string& id) override;
    std::string read(const std::string& id, ByteRange range) override;
    void readInto(const std::string& id, ByteRange range, std::span<char> out) override;
    void download(const std::string& id, const std::string& to) override;
    RemoteItem makeFolder(const std::string& name, const std::string& parent) override;
    RemoteItem upload(const std::string& file, const std::string& name, const std::optional<std::string>& parent,
                      const std::optional<std::string>& replacing, std::optional<Date> modified,
                      const UploadProgress& progress) override;
    std::int64_t emptyBin(Date now) override;
    RemoteItem update(const std::string& id, const std::optional<std::string>& name,
                      const std::optional<std::string>& from, const std::optional<std::string>& to) override;
    void bin(const std::string& id) override;
    void unbin(const std::string& id, const std::string& name, const std::string& parent) override;
    std::optional<std::string> thumbnail(const std::string& id, int pixels) override;
    std::string latestCursor() override;
    FeedPage changes(const std::string& since) override;
    std::optional<std::string> webLink(const std::string& id, bool isFolder) override;
    void warmLinks(const std::string& folder) override;

    // --- pieces of the operations, open for tests ---
    std::string downloadLink(const std::string& id, bool fresh);
    std::string binFolder();
    // "yyyy-MM-dd HHmmss" + " " + name, cut to 250 characters.
    std::string binNameFor(const std::string& name, Date at) const;
    // The stamp at the start of a bin entry's name, read back in the same zone.
    std::optional<Date> stampOf(const std::string& binName) const;

    static constexpr int kMaxReadParts = 4;
    static constexpr double kLinkLifetime = 1800;
    static constexpr std::int64_t kSingleUploadLimit = 4194304;
    static constexpr std::int64_t kChunkSize = 10485760;
    static constexpr double kBinKeep = 2592000;

private:
    struct PartResult {
        std::size_t index = 0;
        std::string body;           // of an answer that is not a success
        std::uint64_t received = 0;  // bytes written into the part's stretch of the caller's buffer
        int status = 0;
        bool otherWindow = false;  // a 206 whose Content-Range is not the asked range
    };
    static constexpr double kRequestTimeout = 60;

    // A request with the usual time-out carrying `body` as `type`.
    static platform::http::Request bodyRequest(const char* method, const std::string& url, const char* type,
                                               const std::string& body);
    // A reply body as its record; one that does not read is "badReply".
    template <class Record>
    static Record decodeReply(std::string_view body) {
        auto parsed = platform::json::parse(body);
        Record record;
        if (!parsed || !decode(*parsed, record)) throw StorageFailure(StorageFailure::Kind::other, 0, "badReply");
        return record;
    }
    std::string itemPath(const std::string& id) const;
    // The address of the child called `name` inside `parent`.
    std::string childPath(const std::string& parent, const std::string& name) const;
    bool isOwnBin(const DriveItem& item, const std::string& parentId, const std::string& appFolder) const;
    static bool isBinName(const std::string& name);
    // The bin folder's id; nullopt when the app folder holds no folder of its name.
    std::optional<std::string> findBin(const std::string& appFolder);
    // Each part lands in its stretch of `out`, which starts at the first part's first byte.
    std::vector<PartResult> readParts(const std::string& address, const std::vector<ByteRange>& parts,
                                      std::span<char> out) const;
    PartResult readPart(const std::string& address, ByteRange range, std::size_t index, std::span<char> into) const;
    // The upload itself: one request or a session.
    RemoteItem sendContents(const std::string& file, const std::string& name, const std::optional<std::string>& parent,
                            const std::optional<std::string>& replacing, std::optional<Date> modified,
                            const UploadProgress& progress);
    // New name and parent in one request; a clash of names gets a fresh name.
    void relocate(const std::string& id, const std::string& name, const std::string& parent);
    std::int64_t zoneOffset(Date at) const;
    static void log(const std::string& line);
    static bool logging();

    Token token_;
    Refused refused_;
    std::string base_;
    platform::http::Client* session_;
    std::shared_ptr<Memo> memo_;
    StorageLimits limits_;
    TimeZone zone_;
};

}  // namespace tarrow
