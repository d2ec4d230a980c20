// Reads: download addresses and their cache, ranged reads in parallel parts,
// whole downloads, and prefetching a folder's download addresses.
#include <algorithm>
#include <stdexcept>

#include "backends/onedrive/onedrive_api.hpp"
#include "platform/http/resume.hpp"
#include "platform/tasks.hpp"

namespace tarrow {

namespace http = platform::http;
using Kind = StorageFailure::Kind;

std::string OneDriveAPI::downloadLink(const std::string& id, bool fresh) {
    if (!fresh)
        if (auto cached = memo_->link(id)) return *cached;
    std::string address = url(itemPath(id) + "/content");
    // The 302 comes back unfollowed, so the token never travels to the
    // download host.
    auto reply = send([&] { return pageRequest(address); }, {302}, false, true);
    if (reply.status == 302)
        if (auto location = reply.header("Location"))
            if (auto link = usableAddress(*location)) {
                memo_->setLink(*link, id);
                return *link;
            }
    throw StorageFailure(Kind::other, reply.status, "noDownloadAddress");
}

OneDriveAPI::PartResult OneDriveAPI::readPart(const std::string& address, ByteRange range, std::size_t index,
                                              std::span<char> into) const {
    const auto length = static_cast<std::uint64_t>(range.length());
    // A part that loses its connection asks for the bytes it still lacks.
    auto got = http::readResuming(length, [&](std::uint64_t from) {
        const auto lower = range.lower + static_cast<std::int64_t>(from);
        http::Request r = pageRequest(address);
        r.setHeader("Range", "bytes=" + std::to_string(lower) + "-" + std::to_string(range.upper - 1));
        // A server that ignores Range sends the whole file: keep only this part of it.
        r.window = http::BodyWindow{static_cast<std::uint64_t>(lower), length - from};
        r.into = into.subspan(static_cast<std::size_t>(from));
        return session_->send(r);
    });
    if (got.complete) return PartResult{index, {}, length, 206, false};
    auto& reply = got.answer;
    // Its length alone would let bytes of another window pass for the asked ones.
    bool otherWindow =
        reply.status == 206 && !reply.rangeIs(range.lower + static_cast<std::int64_t>(got.before), range.upper);
    return PartResult{index, std::move(reply.body), got.before + reply.received, reply.status, otherWindow};
}

std::vector<OneDriveAPI::PartResult> OneDriveAPI::readParts(const std::string& address,
                                                            const std::vector<ByteRange>& parts,
                                                            std::span<char> out) const {
    auto stretch = [&](const ByteRange& range) {
        return out.subspan(static_cast<std::size_t>(range.lower - parts.front().lower),
                           static_cast<std::size_t>(range.length()));
    };
    std::vector<PartResult> results;
    if (parts.size() == 1) {
        results.push_back(readPart(address, parts[0], 0, stretch(parts[0])));
        return results;
    }
    platform::TaskGroup<PartResult> group;
    for (std::size_t i = 0; i < parts.size(); ++i)
        group.add([this, &address, range = parts[i], i, into = stretch(parts[i])] {
            return readPart(address, range, i, into);
        });
    results = group.all();
    std::sort(results.begin(), results.end(), [](const PartResult& a, const PartResult& b) { return a.index < b.index; });
    return results;
}

std::string OneDriveAPI::read(const std::string& id, ByteRange range) {
    if (range.length() <= 0) return {};
    std::string bytes(static_cast<std::size_t>(range.length()), '\0');
    readInto(id, range, bytes);
    return bytes;
}

void OneDriveAPI::readInto(const std::string& id, ByteRange range, std::span<char> out) {
    if (static_cast<std::int64_t>(out.size()) != std::max<std::int64_t>(range.length(), 0))
        throw std::invalid_argument("buffer and byte range differ in length");
    if (range.length() <= 0) return;
    double t0 = platform::clock().monotonic();
    std::string address = downloadLink(id, false);
    for (int attempt = 0;; ++attempt) {
        double t1 = platform::clock().monotonic();
        auto parts = splitRange(range.lower, range.upper, kMaxReadParts);
        auto results = readParts(address, parts, out);
        if (logging()) {
            std::uint64_t bytes = 0;
            for (const auto& r : results) bytes += r.received + r.body.size();
            log("link " + std::to_string(static_cast<long long>((t1 - t0) * 1000)) + " ms, data " +
                std::to_string(platform::millisecondsSince(t1)) + " ms for " + std::to_string(bytes) + " bytes in " +
                std::to_string(results.size()) + " parts");
        }

        // Every part must bring exactly its own bytes: a 206 naming them, or a
        // 200 whose window holds them all; anything less is not the range.
        const PartResult* unusable = nullptr;
        const PartResult* shortPart = nullptr;
        for (std::size_t i = 0; i < results.size(); ++i) {
            const auto& r = results[i];
            if (r.status != 206 && r.status != 200) {
                if (!unusable) unusable = &r;
            } else if ((static_cast<std::int64_t>(r.received) != parts[i].length() || r.otherWindow) && !shortPart) {
                shortPart = &r;
            }
        }
        if (!unusable && !shortPart) return;

        memo_->setLink(std::nullopt, id);
        if (attempt == 1) {
            if (unusable) throw failure(unusable->status, unusable->body);
            throw StorageFailure(Kind::other, shortPart ? shortPart->status : 0, "shortRange");
        }
        t0 = platform::clock().monotonic();
        address = downloadLink(id, true);
    }
}

void OneDriveAPI::download(const std::string& id, const std::string& to) {
    std::string address = downloadLink(id, false);
    // `to` is replaced only once the whole body is in; bytes that came before
    // a lost connection stay, and the next request asks for the rest.
    http::PartialDownload file(to);
    int attempt = 0;
    http::downloadResuming(file, [&] {
        for (;; ++attempt) {
            auto reply = session_->download(pageRequest(address), file);
            if (reply.status >= 200 && reply.status <= 299) return;
            memo_->setLink(std::nullopt, id);
            if (attempt >= 1)
                throw StorageFailure(reply.status == 404 ? Kind::notFound : Kind::unreachable, reply.status);
            address = downloadLink(id, true);
        }
    });
    file.finish();
}

void OneDriveAPI::warmLinks(const std::string& folder) {
    double t0 = platform::clock().monotonic();
    std::size_t stored = 0, files = 0;
    try {
        walkPages(
            url(itemPath(folder) + "/children", {{"$top", "200"}}),
            [&](Page& page) {
                for (const auto& child : page.value) {
                    if (!child.file) continue;
                    ++files;
                    if (!child.downloadUrl) continue;
                    if (auto link = usableAddress(*child.downloadUrl)) {
                        memo_->setLink(*link, child.id);
                        ++stored;
                    }
                }
                return false;
            },
            "badReply");
        if (logging())
            log("addresses: " + std::to_string(stored) + " of " + std::to_string(files) + " files in " +
                std::to_string(platform::millisecondsSince(t0)) + " ms");
    } catch (const StorageFailure& f) {
        if (logging()) log("addresses failed after " + std::to_string(platform::millisecondsSince(t0)) + " ms: " + f.description());
    } catch (const std::exception& e) {
        // A best-effort prefetch: failures do not reach the caller.
        if (logging()) log("addresses failed after " + std::to_string(platform::millisecondsSince(t0)) + " ms: " + e.what());
    }
}

}  // namespace tarrow
