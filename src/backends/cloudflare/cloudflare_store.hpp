#pragma once
// Store of an account kept on the person's own endpoint, reached through its
// JSON API under "/v1".
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/json.hpp"
#include "shared/multipart_uploads.hpp"
#include "shared/records.hpp"
#include "shared/storage_failure.hpp"
#include "shared/storage_provider.hpp"

namespace tarrow {

// The parts of an endpoint address that reach requests: scheme, user
// information, host and port. Its path, query and fragment never do.
struct CloudflareEndpoint {
    std::string scheme;                   // lower-cased
    std::optional<std::string> userinfo;  // as written, without the "@"
    std::string host;                     // as written; IPv6 keeps its brackets
    std::optional<std::string> port;      // decimal digits

    // nullopt when the text is no absolute "scheme://host..." address.
    static std::optional<CloudflareEndpoint> parse(std::string_view text);
    // scheme "://" [userinfo "@"] host [":" port]
    std::string origin() const;
    // The token may travel to it: https, or http to this machine only.
    bool keepsTokenPrivate() const;

    friend bool operator==(const CloudflareEndpoint&, const CloudflareEndpoint&) = default;
};

class CloudflareStore final : public StorageProvider, public MultipartUploads {
public:
    using Json = platform::json::Json;
    // Returns the bearer token or throws; asked anew for every attempt.
    using Token = std::function<std::string()>;
    // Tells the token source the endpoint answered 401; never throws.
    using Refused = std::function<void()>;

    // One file or folder of a reply.
    struct Entry {
        std::string n;
        std::optional<bool> d;
        std::optional<std::int64_t> s;
        std::optional<std::string> r;
        std::optional<double> m;  // milliseconds since 1970
        std::optional<double> c;  // milliseconds since 1970
        std::optional<std::string> id;
        std::optional<std::string> parent;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    // A folder's contents: item id -> entry.
    struct Listing {
        std::map<std::string, Entry> items;
    };
    // One page of the change feed: folder id -> its complete listing, or
    // nullopt when the folder is gone.
    struct Changes {
        std::map<std::string, std::optional<std::map<std::string, Entry>>> folders;
        std::string next;
    };
    // The current cursor.
    struct C {
        std::string cursor;
    };
    // A begun multipart upload.
    using Started = MultipartUploads::Started;
    // One stored part.
    struct Part {
        std::int64_t n = 0;
        std::string etag;
    };

    // Strict decoding: false when a required key is missing or any key holds
    // another JSON type; null reads as absent; unknown keys are ignored.
    static bool decode(const Json& j, Entry& out);
    static bool decode(const Json& j, Listing& out);
    static bool decode(const Json& j, Changes& out);
    static bool decode(const Json& j, C& out);
    static bool decode(const Json& j, Started& out);
    static bool decode(const Json& j, Part& out);
    static Json toJson(const Entry& e);
    // Parses and decodes a reply body; throws other/0/"badReply" when it is no T.
    template <class T>
    static T decodeReply(std::string_view body) {
        auto parsed = platform::json::parse(body);
        T out;
        if (!parsed || !decode(*parsed, out)) throw StorageFailure(StorageFailure::Kind::other, 0, "badReply");
        return out;
    }

    CloudflareStore(CloudflareEndpoint endpoint, Token token, Refused refused, platform::http::Client& session,
                    StorageLimits limits);

    // Limits every store of this kind gets from the runtime builder.
    static StorageLimits defaultLimits();

    // Multipart uploads, as MultipartUploads tells.
    void noteUploads(UploadNote note) override { uploadNote_ = std::move(note); }
    void abortUpload(const Started& started) const override;

    const CloudflareEndpoint& endpoint() const { return endpoint_; }

    // --- request building -------------------------------------------------
    // "/v1" + path on the endpoint's origin; the query sorted by name.
    std::string url(const std::string& path, const std::map<std::string, std::string>& query = {}) const;
    // An id as one path segment: ASCII letters and digits stay, every other
    // byte becomes %XX.
    static std::string encodeId(std::string_view id);

    using Build = std::function<platform::http::Request()>;
    // The request loop: bearer token, one renewal after a 401, back-off on
    // 409/429/5xx, transport retries on the first two attempts. 2xx and the
    // statuses in `accepted` are success.
    platform::http::Response send(const Build& build, const std::set<int>& accepted = {}) const;

    // The failure for a refused request of `status` with this reply body.
    static StorageFailure failure(int status, std::string_view body);
    // A single-item reply; throws other/0/"badReply" when it is none.
    static RemoteItem decodeItem(std::string_view body);
    // Remote items of a listing of `folder`.
    static std::vector<RemoteItem> items(const Listing& listing, const std::string& folder);
    static RemoteItem remoteItem(const Entry& entry, std::string id, std::optional<std::string> parent);

    // --- StorageProvider --------------------------------------------------
    StorageLimits limits() const override { return limits_; }
    std::string ensureRoot(const std::optional<std::string>& known) override;
    std::vector<RemoteItem> children(const std::string& folder) override;
    RemoteItem item(const std::string& id) override;
    std::string read(const std::string& id, ByteRange range) override;
    void download(const std::string& id, const std::string& to) override;
    RemoteItem makeFolder(const std::string& name, const std::string& parent) override;
    RemoteItem upload(const std::string& file, const std::string& name, const std::optional<std::string>& parent,
                      const std::optional<std::string>& replacing, std::optional<Date> modified,
                      const UploadProgress& progress) override;
    RemoteItem replace(const std::string& file, const std::string& name, const std::string& id,
                       const std::string& base, std::optional<Date> modified,
                       const UploadProgress& progress) override;
    RemoteItem update(const std::string& id, const std::optional<std::string>& name,
                      const std::optional<std::string>& from, const std::optional<std::string>& to) override;
    void bin(const std::string& id) override;
    void unbin(const std::string& id, const std::string& name, const std::string& parent) override;
    std::optional<std::string> thumbnail(const std::string& id, int pixels) override;
    std::string latestCursor() override;
    FeedPage changes(const std::string& since) override;

    // Single PUT up to this size; above it, a multipart upload of kPartSize parts.
    static constexpr std::int64_t kSingleLimit = 64LL * 1024 * 1024;
    static constexpr std::int64_t kPartSize = 32LL * 1024 * 1024;
    static constexpr double kRequestTimeout = 60;

private:
    platform::http::Request simpleRequest(const std::string& method, const std::string& prefix,
                                          const std::string& id) const;
    platform::http::Request rangeRequest(const std::string& id, std::int64_t lower, std::int64_t upper) const;
    platform::http::Request folderRequest(const std::string& parent, const std::string& name) const;
    platform::http::Request patchRequest(const std::string& id, const Json& body) const;
    platform::http::Request jsonRequest(const std::string& method, const std::string& path,
                                        const Json& body) const;

    RemoteItem put(const std::string& file, const std::string& name, const std::optional<std::string>& parent,
                   const std::optional<std::string>& replacing, const std::optional<std::string>& base,
                   std::optional<Date> modified, const UploadProgress& progress);
    void requireSafeEndpoint() const;
    // A name that is not UTF-8 would be stored as something else: nameNotAllowed/0/"badName".
    static void requireName(const std::string& name);

    CloudflareEndpoint endpoint_;
    Token token_;
    Refused refused_;
    platform::http::Client* session_;
    StorageLimits limits_;
    UploadNote uploadNote_;
};

}  // namespace tarrow
