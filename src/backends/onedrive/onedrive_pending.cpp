// Operations still to come; each fails plainly until then.
#include "backends/onedrive/onedrive_api.hpp"

namespace tarrow {

namespace {
[[noreturn]] void notYet() { throw StorageFailure(StorageFailure::Kind::other, 0, "notBuilt"); }
}  // namespace

std::string OneDriveAPI::read(const std::string&, ByteRange) { notYet(); }
void OneDriveAPI::download(const std::string&, const std::string&) { notYet(); }
RemoteItem OneDriveAPI::upload(const std::string&, const std::string&, const std::optional<std::string>&,
                               const std::optional<std::string>&, std::optional<Date>, const UploadProgress&) {
    notYet();
}
std::int64_t OneDriveAPI::emptyBin(Date) { notYet(); }
RemoteItem OneDriveAPI::update(const std::string&, const std::optional<std::string>&,
                               const std::optional<std::string>&, const std::optional<std::string>&) {
    notYet();
}
void OneDriveAPI::bin(const std::string&) { notYet(); }
void OneDriveAPI::unbin(const std::string&, const std::string&, const std::string&) { notYet(); }
std::string OneDriveAPI::latestCursor() { notYet(); }
FeedPage OneDriveAPI::changes(const std::string&) { notYet(); }
void OneDriveAPI::warmLinks(const std::string&) {}
std::string OneDriveAPI::downloadLink(const std::string&, bool) { notYet(); }
std::string OneDriveAPI::binFolder() { notYet(); }
std::string OneDriveAPI::binNameFor(const std::string&, Date) const { notYet(); }
std::optional<Date> OneDriveAPI::stampOf(const std::string&) const { notYet(); }

}  // namespace tarrow
