// Uploads: one request for small files, an upload session in chunks otherwise.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "backends/onedrive/onedrive_api.hpp"
#include "platform/text.hpp"

namespace tarrow {

namespace http = platform::http;
namespace json = platform::json;
using Kind = StorageFailure::Kind;

namespace {

[[noreturn]] void fileError(const char* what) {
    throw std::system_error(errno ? errno : EIO, std::generic_category(), what);
}

StorageFailure ranShort() { return StorageFailure(Kind::other, 0, "uploadRanShort"); }

// Up to `want` bytes of the file from `offset`. When they reach `size`, the
// size taken as the upload began, the file must end there: one that grew
// since would be stored cut short.
std::string readSlice(std::ifstream& in, std::int64_t offset, std::int64_t want, std::int64_t size) {
    std::string bytes(static_cast<std::size_t>(want), '\0');
    in.clear();
    in.seekg(offset);
    if (!in) fileError("cannot seek in the file to upload");
    in.read(bytes.data(), want);
    if (in.bad()) fileError("cannot read the file to upload");
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (offset + static_cast<std::int64_t>(bytes.size()) == size && in.peek() != std::ifstream::traits_type::eof())
        throw ranShort();
    if (in.bad()) fileError("cannot read the file to upload");
    return bytes;
}

// The first number of the first range the session still expects ("5-9" or "5-").
std::optional<std::int64_t> firstExpected(const std::string& body) {
    auto parsed = json::parse(body);
    OneDriveAPI::Status status;
    if (!parsed || !OneDriveAPI::decode(*parsed, status)) return std::nullopt;
    if (!status.nextExpectedRanges || status.nextExpectedRanges->empty()) return std::nullopt;
    const std::string& first = status.nextExpectedRanges->front();
    std::size_t start = first.find_first_not_of('-');
    if (start == std::string::npos) return std::nullopt;
    std::string piece = first.substr(start, first.find('-', start) - start);
    std::size_t i = piece[0] == '+' || piece[0] == '-' ? 1 : 0;
    if (i == piece.size() || piece.size() - i > 19) return std::nullopt;
    for (std::size_t k = i; k < piece.size(); ++k)
        if (piece[k] < '0' || piece[k] > '9') return std::nullopt;
    try {
        return std::stoll(piece);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

RemoteItem OneDriveAPI::upload(const std::string& file, const std::string& name,
                               const std::optional<std::string>& parent, const std::optional<std::string>& replacing,
                               std::optional<Date> modified, const UploadProgress& progress) {
    // A download address names one version of the contents: one kept from
    // before would go on serving the old bytes.
    if (replacing) memo_->setLink(std::nullopt, *replacing);
    RemoteItem stored = sendContents(file, name, parent, replacing, modified, progress);
    memo_->setLink(std::nullopt, stored.id);
    return stored;
}

RemoteItem OneDriveAPI::sendContents(const std::string& file, const std::string& name,
                                     const std::optional<std::string>& parent,
                                     const std::optional<std::string>& replacing, std::optional<Date> modified,
                                     const UploadProgress& progress) {
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file));

    std::string target;
    std::string conflict;
    if (replacing) {
        target = itemPath(*replacing);
        conflict = "replace";
    } else if (parent) {
        checkName(name);
        target = childPath(*parent, name);
        conflict = "rename";
    } else {
        throw StorageFailure(Kind::other, 0, "noFolder");
    }

    if (size <= kSingleUploadLimit) {
        std::string bytes;
        {
            std::ifstream in(file, std::ios::binary);
            if (!in) fileError("cannot open the file to upload");
            bytes = readSlice(in, 0, size, size);
        }
        std::string address =
            url(target + "/content", {{"@microsoft.graph.conflictBehavior", conflict}, {"$select", itemFields}});
        auto reply =
            send([&] { return bodyRequest("PUT", address, "application/octet-stream", bytes); }, {}, true, true);
        if (progress) progress(size, size);
        return decodeReply<DriveItem>(reply.body).remoteItem();
    }

    json::Json props = {{"@microsoft.graph.conflictBehavior", conflict}};
    if (modified) props["fileSystemInfo"] = {{"lastModifiedDateTime", platform::text::formatISO8601(*modified)}};
    std::string sessionBody = json::dump(json::Json{{"item", props}});
    std::string sessionAddress = url(target + "/createUploadSession");
    // Not followed: the authorised request must not carry its token elsewhere.
    auto opened =
        send([&] { return bodyRequest("POST", sessionAddress, "application/json", sessionBody); }, {}, false, true);
    auto session = decodeReply<Session>(opened.body);
    auto uploadAddress = usableAddress(session.uploadUrl);
    if (!uploadAddress) throw StorageFailure(Kind::other, 0, "noUploadSession");

    std::ifstream in(file, std::ios::binary);
    if (!in) fileError("cannot open the file to upload");
    std::int64_t offset = 0;
    int resumes = 0;
    std::string chunk;
    for (;;) {
        // Never past the end the upload announced.
        chunk = readSlice(in, offset, std::min<std::int64_t>(kChunkSize, size - offset), size);
        if (chunk.empty()) throw ranShort();

        const std::int64_t end = offset + static_cast<std::int64_t>(chunk.size());
        const std::string contentRange =
            "bytes " + std::to_string(offset) + "-" + std::to_string(end - 1) + "/" + std::to_string(size);
        http::Response reply;
        try {
            reply = send(
                [&] {
                    http::Request r = pageRequest(*uploadAddress);
                    r.method = "PUT";
                    r.setHeader("Content-Range", contentRange);
                    r.body = chunk;
                    return r;
                },
                {}, true, false);
        } catch (const StorageFailure&) {
            if (resumes >= 3) throw;
            auto status = send([&] { return pageRequest(*uploadAddress); }, {}, true, false);
            std::int64_t next = firstExpected(status.body).value_or(offset);
            if (next < 0 || next >= size) throw StorageFailure(Kind::other, 0, "uploadEndedEarly");
            ++resumes;
            offset = next;
            continue;
        }

        if (progress) progress(end, size);
        if (reply.status == 200 || reply.status == 201) {
            auto stored = decodeReply<DriveItem>(reply.body);
            if (stored.file || stored.folder) return stored.remoteItem();
            return item(stored.id);
        }
        if (end >= size) throw StorageFailure(Kind::other, 0, "uploadEndedEarly");
        offset = end;
        resumes = 0;
    }
}

}  // namespace tarrow
