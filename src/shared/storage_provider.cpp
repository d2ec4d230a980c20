#include "shared/storage_provider.hpp"

namespace tarrow {

RemoteItem StorageProvider::replace(const std::string& file, const std::string& name, const std::string& id,
                                    const std::string& /*base*/, std::optional<Date> modified,
                                    const UploadProgress& progress) {
    return upload(file, name, std::nullopt, id, modified, progress);
}

std::int64_t StorageProvider::emptyBin(Date) { return 0; }

std::optional<std::string> StorageProvider::webLink(const std::string&, bool) { return std::nullopt; }

void StorageProvider::warmLinks(const std::string&) {}

}  // namespace tarrow
