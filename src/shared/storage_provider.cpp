#include "shared/storage_provider.hpp"

#include <cstring>
#include <stdexcept>

namespace tarrow {

RemoteItem StorageProvider::replace(const std::string& file, const std::string& name, const std::string& id,
                                    const std::string& /*base*/, std::optional<Date> modified,
                                    const UploadProgress& progress) {
    return upload(file, name, std::nullopt, id, modified, progress);
}

void StorageProvider::readInto(const std::string& id, ByteRange range, std::span<char> out) {
    if (static_cast<std::int64_t>(out.size()) != range.length())
        throw std::invalid_argument("buffer and byte range differ in length");
    const auto bytes = read(id, range);
    // A short (or long) answer would leave stale or foreign bytes in `out`.
    if (bytes.size() != out.size()) throw StorageFailure(StorageFailure::Kind::other, 0, "wrongLength");
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
}

std::int64_t StorageProvider::emptyBin(Date) { return 0; }

std::optional<std::string> StorageProvider::webLink(const std::string&, bool) { return std::nullopt; }

void StorageProvider::warmLinks(const std::string&) {}

}  // namespace tarrow
