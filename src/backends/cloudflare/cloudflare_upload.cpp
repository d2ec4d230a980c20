// Uploads: one PUT up to 64 MiB, above that a multipart upload of 32 MiB parts.
#include <cmath>
#include <filesystem>
#include <system_error>

#include "backends/cloudflare/cloudflare_store.hpp"
#include "platform/clock.hpp"

namespace tarrow {

namespace http = platform::http;
namespace json = platform::json;
using Json = json::Json;
using Kind = StorageFailure::Kind;

namespace {

// Milliseconds since 1970, cut toward zero. A time that has no such count
// (not finite, out of range) is sent as now.
std::int64_t modifiedMilliseconds(std::optional<Date> modified) {
    auto toMs = [](Date d) { return std::trunc(platform::unixFromDate(d) * 1000.0); };
    double ms = modified ? toMs(*modified) : std::nan("");
    constexpr double limit = 9.2e18;  // inside int64 with room to spare
    if (!std::isfinite(ms) || ms >= limit || ms <= -limit) ms = toMs(platform::clock().now());
    return static_cast<std::int64_t>(ms);
}

[[noreturn]] void ranShort() { throw StorageFailure(Kind::other, 0, "uploadRanShort"); }

// Never more than the size taken at the start: a file that changed fails.
void requireSize(const std::string& path, std::int64_t size) {
    std::error_code error;
    const auto now = std::filesystem::file_size(path, error);
    if (error || static_cast<std::int64_t>(now) != size) ranShort();
}

// `length` bytes of the file from `offset`, read by the transport as they go out.
http::FileSlice slice(const std::string& path, std::int64_t offset, std::int64_t length) {
    return http::FileSlice{path, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)};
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
    requireName(name);
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file));
    const std::string modifiedText = std::to_string(modifiedMilliseconds(modified));
    const std::string into = parent.value_or("root");

    // The body could not be read to its end: the file shrank under the transfer.
    auto sendSlice = [&](const Build& build) {
        requireSize(file, size);
        try {
            return send(build);
        } catch (const std::system_error&) {
            requireSize(file, size);
            throw;
        }
    };

    if (size <= kSingleLimit) {
        auto response = sendSlice([&] {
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
            if (size > 0) r.body = slice(file, 0, size);
            return r;
        });
        if (progress) progress(size, size);
        return decodeItem(response.body);
    }

    Json begin{{"parent", into}, {"name", name}};
    if (replacing) begin["replacing"] = *replacing;
    const auto started = decodeReply<Started>(send([&] { return jsonRequest("POST", "/upload", begin); }).body);
    const std::string uploadPath = "/upload/" + encodeId(started.uploadId);
    if (uploadNote_) uploadNote_(started, true);

    Json parts = Json::array();
    try {
        std::int64_t sent = 0;
        for (std::int64_t number = 1; sent < size; ++number) {
            const std::int64_t length = std::min(kPartSize, size - sent);
            auto response = sendSlice([&] {
                http::Request r;
                r.method = "PUT";
                r.url = url(uploadPath + "/" + std::to_string(number), {{"id", started.id}});
                r.timeout = kRequestTimeout;
                r.body = slice(file, sent, length);
                return r;
            });
            const auto part = decodeReply<Part>(response.body);
            parts.push_back(Json{{"n", part.n}, {"etag", part.etag}});
            sent += length;
            if (progress) progress(sent, size);
        }
    } catch (...) {
        try {
            abortUpload(started);
            if (uploadNote_) uploadNote_(started, false);
        } catch (...) {
            // The abort is best effort; the part's failure is what is thrown.
            // The upload stays noted as open, for a later abort.
        }
        throw;
    }

    Json complete{{"id", started.id}, {"parts", parts}, {"parent", into}, {"name", name},
                  {"modified", modifiedText}};
    if (replacing) complete["replacing"] = true;
    if (base) complete["base"] = *base;
    // A refused completion leaves the upload noted as open, for a later abort.
    auto response = send([&] { return jsonRequest("POST", uploadPath + "/complete", complete); });
    if (uploadNote_) uploadNote_(started, false);
    return decodeItem(response.body);
}

void CloudflareStore::abortUpload(const Started& started) const {
    send(
        [&] {
            http::Request r;
            r.method = "DELETE";
            r.url = url("/upload/" + encodeId(started.uploadId), {{"id", started.id}});
            r.timeout = kRequestTimeout;
            return r;
        },
        {404});
}

}  // namespace tarrow
