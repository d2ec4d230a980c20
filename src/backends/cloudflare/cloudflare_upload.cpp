// Uploads: one PUT up to 64 MiB, above that a multipart upload of 32 MiB parts.
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include "backends/cloudflare/cloudflare_store.hpp"
#include "platform/clock.hpp"

namespace tarrow {

namespace http = platform::http;
namespace json = platform::json;
using Json = json::Json;
using Kind = StorageFailure::Kind;

namespace {

[[noreturn]] void fileFailure(const char* what, const std::string& path) {
    int err = errno != 0 ? errno : EIO;
    throw std::filesystem::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Milliseconds since 1970, cut toward zero. A time that has no such count
// (not finite, out of range) is sent as now.
std::int64_t modifiedMilliseconds(std::optional<Date> modified) {
    auto toMs = [](Date d) { return std::trunc(platform::unixFromDate(d) * 1000.0); };
    double ms = modified ? toMs(*modified) : std::nan("");
    constexpr double limit = 9.2e18;  // inside int64 with room to spare
    if (!std::isfinite(ms) || ms >= limit || ms <= -limit) ms = toMs(platform::clock().now());
    return static_cast<std::int64_t>(ms);
}

std::string readWhole(const std::string& path, std::int64_t expected) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) fileFailure("cannot open the file to upload", path);
    std::string bytes;
    constexpr std::size_t chunk = 1 << 20;
    // Room for the whole file and the last, partly filled chunk.
    bytes.reserve(static_cast<std::size_t>(expected) + chunk);
    for (;;) {
        std::size_t have = bytes.size();
        bytes.resize(have + chunk);
        in.read(bytes.data() + have, chunk);
        bytes.resize(have + static_cast<std::size_t>(in.gcount()));
        if (in.bad()) fileFailure("cannot read the file to upload", path);
        if (in.eof()) return bytes;
    }
}

// Up to `count` bytes from `offset`; fewer only at the end of the file.
std::string readAt(std::ifstream& in, const std::string& path, std::int64_t offset, std::int64_t count) {
    in.clear();
    errno = 0;
    in.seekg(offset);
    if (!in) fileFailure("cannot seek in the file to upload", path);
    std::string bytes(static_cast<std::size_t>(count), '\0');
    in.read(bytes.data(), count);
    if (in.bad()) fileFailure("cannot read the file to upload", path);
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

}  // namespace

RemoteItem CloudflareStore::upload(const std::string& file, const std::string& name,
                                   const std::optional<std::string>& parent,
                                   const std::optional<std::string>& replacing, std::optional<Date> modified,
                                   const UploadProgress& progress) {
    return put(file, name, parent, replacing, std::nullopt, modified, progress);
}

RemoteItem CloudflareStore::replace(const std::string& file, const std::string& name, const std::string& id,
                                    const std::string& base, std::optional<Date> modified,
                                    const UploadProgress& progress) {
    std::optional<std::string> b;
    if (!base.empty()) b = base;
    return put(file, name, std::nullopt, id, b, modified, progress);
}

RemoteItem CloudflareStore::put(const std::string& file, const std::string& name,
                                const std::optional<std::string>& parent,
                                const std::optional<std::string>& replacing, const std::optional<std::string>& base,
                                std::optional<Date> modified, const UploadProgress& progress) {
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file));
    const std::string modifiedText = std::to_string(modifiedMilliseconds(modified));
    const std::string into = parent.value_or("root");

    if (size <= kSingleLimit) {
        const std::string bytes = readWhole(file, size);
        auto response = send([&] {
            http::Request r;
            r.method = "PUT";
            if (replacing) {
                std::map<std::string, std::string> query{{"modified", modifiedText}};
                if (base) query["base"] = *base;
                r.url = url("/blob/" + encodeId(*replacing), query);
            } else {
                r.url = url("/blob", {{"parent", into}, {"name", name}, {"modified", modifiedText}});
            }
            r.timeout = kRequestTimeout;
            r.body = bytes;
            return r;
        });
        if (progress) progress(size, size);
        return decodeItem(response.body);
    }

    Json begin{{"parent", into}, {"name", name}};
    if (replacing) begin["replacing"] = *replacing;
    const auto started = decodeReply<Started>(send([&] { return jsonRequest("POST", "/upload", begin); }).body);
    const std::string uploadPath = "/upload/" + encodeId(started.uploadId);

    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) fileFailure("cannot open the file to upload", file);

    Json parts = Json::array();
    try {
        std::int64_t sent = 0;
        for (std::int64_t number = 1; sent < size; ++number) {
            const std::string bytes = readAt(in, file, sent, kPartSize);
            // The file shrank after its size was read.
            if (bytes.empty()) throw StorageFailure(Kind::other, 0, "uploadRanShort");
            auto response = send([&] {
                http::Request r;
                r.method = "PUT";
                r.url = url(uploadPath + "/" + std::to_string(number), {{"id", started.id}});
                r.timeout = kRequestTimeout;
                r.body = bytes;
                return r;
            });
            const auto part = decodeReply<Part>(response.body);
            parts.push_back(Json{{"n", part.n}, {"etag", part.etag}});
            sent += static_cast<std::int64_t>(bytes.size());
            if (progress) progress(sent, size);
        }
    } catch (...) {
        try {
            send([&] {
                http::Request r;
                r.method = "DELETE";
                r.url = url(uploadPath, {{"id", started.id}});
                r.timeout = kRequestTimeout;
                return r;
            });
        } catch (...) {
            // The abort is a courtesy to the endpoint; the part's failure is what counts.
        }
        throw;
    }

    Json complete{{"id", started.id}, {"parts", parts}, {"parent", into}, {"name", name},
                  {"modified", modifiedText}};
    if (replacing) complete["replacing"] = true;
    if (base) complete["base"] = *base;
    auto response = send([&] { return jsonRequest("POST", uploadPath + "/complete", complete); });
    return decodeItem(response.body);
}

}  // namespace tarrow
