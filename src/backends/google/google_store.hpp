#pragma once
// The store of "google" accounts: the storage contract over GoogleDriveAPI.
#include <memory>
#include <optional>
#include <string>

#include "backends/google/google_drive_api.hpp"
#include "shared/storage_provider.hpp"

namespace tarrow {

class GoogleStore : public StorageProvider {
public:
    static constexpr const char* kWebBase = "https://drive.google.com";
    static constexpr std::int64_t kChunkSize = 16777216;
    static constexpr std::int64_t kMaxFileSize = 5497558138880;  // 5 TiB

    GoogleDriveAPI api;

    GoogleStore(GoogleDriveAPI api, StorageLimits limits);
    // The limits every "google" account gets: 5 TiB and no name refused.
    static StorageLimits defaultLimits();

    StorageLimits limits() const override;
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
    RemoteItem update(const std::string& id, const std::optional<std::string>& name,
                      const std::optional<std::string>& from, const std::optional<std::string>& to) override;
    void bin(const std::string& id) override;
    void unbin(const std::string& id, const std::string& name, const std::string& parent) override;
    std::optional<std::string> thumbnail(const std::string& id, int pixels) override;
    std::string latestCursor() override;
    FeedPage changes(const std::string& since) override;
    std::optional<std::string> webLink(const std::string& id, bool isFolder) override;

    static RemoteItem remoteItem(const GoogleDriveAPI::File& file);
    static StorageFailure storageFailure(const GoogleDriveAPI::Failure& failure);
    // An RFC 3339 date and time, with or without fractional seconds.
    static std::optional<Date> parseDate(const std::optional<std::string>& text);

private:
    StorageLimits limits_;
};

}  // namespace tarrow
