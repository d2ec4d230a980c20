// File contents: ranged reads over the session pool, whole downloads and the
// resumable upload.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "backends/google/google_drive_api.hpp"
#include "platform/http/resume.hpp"
#include "platform/tasks.hpp"
#include "platform/text.hpp"
#include "shared/records.hpp"
#include "platform/mutex.hpp"

namespace tarrow {

namespace http = platform::http;

using platform::json::Json;

namespace {

// Round-robin cursor over the lanes for ranged reads; process-wide so that
// reads of every account spread over the pool together.
struct Counter {
    platform::Mutex lock;
    std::int64_t value GUARDED_BY(lock) = 0;
};

Counter& laneCounter() {
    static Counter counter;
    return counter;
}

std::int64_t nextLaneTurn() {
    auto& c = laneCounter();
    platform::MutexLock g(c.lock);
    return ++c.value;
}

struct PartBytes {
    std::size_t index = 0;
    int status = 0;
    std::uint64_t received = 0;
    bool otherWindow = false;  // a 206 that names bytes other than the asked ones
};

// The last decimal number of a "Range: bytes=0-999" reply plus one; 0 when
// there is none or it does not fit.
std::int64_t confirmedCount(const std::optional<std::string>& header) {
    if (!header) return 0;
    std::string_view text = *header;
    std::string_view last;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto dash = text.find('-', start);
        if (dash == std::string_view::npos) dash = text.size();
        if (dash > start) last = text.substr(start, dash - start);
        start = dash + 1;
    }
    if (last.empty()) return 0;
    if (last.front() == '+') last.remove_prefix(1);
    std::int64_t end = 0;
    auto [ptr, ec] = std::from_chars(last.data(), last.data() + last.size(), end);
    if (ec != std::errc() || ptr != last.data() + last.size() || end < 0 ||
        end == std::numeric_limits<std::int64_t>::max())
        return 0;
    return end + 1;
}

PartBytes takePart(std::size_t index, const http::Response& answer, const ByteRange& range) {
    // Its length alone would let bytes of another window pass for the asked ones.
    // A 200 holds only the asked bytes (the request's window); both are checked for length later.
    return PartBytes{index, answer.status, answer.received,
                     answer.status == 206 && !answer.rangeIs(range.lower, range.upper)};
}

[[noreturn]] void ranShort() { throw GoogleDriveAPI::Failure(0, "uploadRanShort"); }

// The size of the file now; the upload fails when it is no longer `size`.
void requireSize(const std::string& path, std::int64_t size) {
    std::error_code error;
    const auto now = std::filesystem::file_size(path, error);
    if (error || static_cast<std::int64_t>(now) != size) ranShort();
}

// Answers in a row that confirm nothing beyond the high-water mark before an
// upload gives up.
constexpr int kMaxStalls = 3;
// 308 answers per chunk of the file: a session that keeps only a quarter of
// each chunk still finishes, one that creeps forward a byte at a time does not.
constexpr std::int64_t kResumesPerChunk = 4;

// Dates the service can write (years 1 to 9999); others are left to it.
bool isWritableDate(platform::Date date) {
    return std::isfinite(date) && date >= -63113904000.0 && date < 252423993600.0;
}

}  // namespace

std::string GoogleDriveAPI::read(const std::string& id, std::int64_t lower, std::int64_t upper) const {
    if (lower < 0 || upper < lower) throw std::invalid_argument("byte range out of order");
    std::string bytes(static_cast<std::size_t>(upper - lower), '\0');
    readInto(id, lower, upper, bytes);
    return bytes;
}

void GoogleDriveAPI::readInto(const std::string& id, std::int64_t lower, std::int64_t upper,
                              std::span<char> out) const {
    if (lower < 0 || upper < lower) throw std::invalid_argument("byte range out of order");
    if (static_cast<std::int64_t>(out.size()) != upper - lower)
        throw std::invalid_argument("buffer and byte range differ in length");
    if (upper == lower) return;
    const double started = platform::clock().monotonic();
    const auto parts = splitRange(lower, upper, kMaxParts);
    // Each part lands in its own stretch of `out`: no part is buffered apart and copied in.
    auto request = [&](const ByteRange& range) {
        auto r = rangeRequest(id, range.lower, range.upper);
        r.into = out.subspan(static_cast<std::size_t>(range.lower - lower), static_cast<std::size_t>(range.length()));
        return r;
    };

    // A part that loses its connection asks for the bytes it still lacks.
    auto readPart = [&](std::size_t i, const ByteRange& range, http::Client* lane) {
        auto got = http::readResuming(static_cast<std::uint64_t>(range.length()), [&](std::uint64_t from) {
            return send([&] { return request({range.lower + static_cast<std::int64_t>(from), range.upper}); }, {},
                        lane);
        });
        if (got.complete) return PartBytes{i, 206, static_cast<std::uint64_t>(range.length()), false};
        auto part = takePart(i, got.answer, {range.lower + static_cast<std::int64_t>(got.before), range.upper});
        part.received += got.before;
        return part;
    };

    std::vector<PartBytes> results(parts.size());
    if (parts.size() == 1) {
        results[0] = readPart(0, parts[0], nullptr);
    } else {
        platform::TaskGroup<PartBytes> group;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            http::Client* lane = nullptr;
            if (!lanes.empty()) {
                const auto turn = nextLaneTurn() % 65536;
                lane = lanes[(i + static_cast<std::size_t>(turn)) % lanes.size()];
            }
            const ByteRange range = parts[i];
            group.add([&readPart, i, range, lane] { return readPart(i, range, lane); });
        }
        while (auto part = group.next()) results[part->index] = *part;
    }

    // Every part must be exactly its range; a short part would leave a stretch unwritten.
    std::optional<Failure> mismatch;
    std::uint64_t received = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        received += results[i].received;
        if (!mismatch && (results[i].otherWindow ||
                          static_cast<std::int64_t>(results[i].received) != parts[i].length()))
            mismatch.emplace(results[i].status, "shortRange");
    }
    if (auto hook = log()) {
        std::string line = "data " + std::to_string(platform::millisecondsSince(started)) + " ms for " + std::to_string(received) + " bytes in ";
        line += results.size() == 1 ? "1 part" : std::to_string(results.size()) + " parts";
        hook(line);
    }
    if (mismatch) throw *mismatch;
}

void GoogleDriveAPI::download(const std::string& id, const std::string& destination) const {
    // The destination is replaced only once the whole body is in; bytes that
    // came before a lost connection stay, and the next request asks for the rest.
    http::PartialDownload file(destination);
    bool renewed = false;
    http::downloadResuming(file, [&] {
        for (;;) {
            auto req = request("GET", url("drive/v3/files/" + fileSegment(id), {{"alt", "media"}}));
            req.setHeader("Authorization", "Bearer " + token());
            auto answer = session->download(req, file);
            if (answer.status == 401 && !renewed) {
                refused();
                renewed = true;
                continue;
            }
            if (answer.status >= 200 && answer.status <= 299) return;
            throw Failure(answer.status);
        }
    });
    file.finish();
}

GoogleDriveAPI::File GoogleDriveAPI::upload(const std::string& path, const std::string& name,
                                            const std::optional<std::string>& parent,
                                            const std::optional<std::string>& replacing,
                                            std::optional<platform::Date> modified, std::int64_t chunk,
                                            const Progress& progress) const {
    if (chunk <= 0) throw std::invalid_argument("chunk size must be positive");
    if (!replacing) checkName(name);
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));

    Json meta = Json::object();
    if (!replacing) {
        meta["name"] = name;
        meta["parents"] = Json::array({parent.value_or("root")});
    }
    if (modified && isWritableDate(*modified)) meta["modifiedTime"] = platform::text::formatISO8601(*modified, false);
    const std::string metaBytes = platform::json::dump(meta);

    const std::string sessionURL =
        url(replacing ? "upload/drive/v3/files/" + fileSegment(*replacing) : std::string("upload/drive/v3/files"),
            {{"uploadType", "resumable"}, {"fields", kFileFields}});
    auto openSession = [&] {
        auto opened = send([&] { return uploadSessionRequest(replacing, sessionURL, metaBytes, size); });
        const auto location = opened.header("Location");
        // Only an absolute http(s) address is followed.
        if (!location || !isWebAddress(*location)) throw Failure(opened.status, "noUploadSession");
        return *location;
    };
    std::string target = openSession();

    // The service drops a session it has kept too long and answers 404 for
    // it: what it held is gone, so the file goes again, once, in a new one.
    // A 404 there too is a failed upload, not a missing file.
    for (bool renewed = false;; renewed = true) {
        try {
            return sendToSession(path, size, chunk, target, progress);
        } catch (const Failure& f) {
            if (f.status != 404) throw;
            if (renewed) throw Failure(0, "uploadSessionLost");
        }
        target = openSession();
    }
}

GoogleDriveAPI::File GoogleDriveAPI::sendToSession(const std::string& path, std::int64_t size, std::int64_t chunk,
                                                   const std::string& target, const Progress& progress) const {
    // A 308 here means "resume incomplete", never a redirect to follow.
    auto put = [&](const std::string& contentRange, std::int64_t offset, std::int64_t length) {
        http::Request r = request("PUT", target);
        r.followRedirects = false;
        r.setHeader("Content-Range", contentRange);
        if (length > 0)
            r.body = http::FileSlice{path, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)};
        return r;
    };

    // How much the session holds: an idempotent query, so safe to retry.
    const std::string ask = "bytes */" + std::to_string(size);
    auto askSession = [&] { return send([&] { return put(ask, 0, 0); }, {308}); };

    if (size == 0) {
        requireSize(path, size);
        http::Response done;
        http::resumeAfterLostConnection([&](std::uint64_t&) { done = send([&] { return put(ask, 0, 0); }); });
        return decode<File>(done.body);
    }

    std::int64_t offset = 0;
    std::int64_t best = 0;
    int stalls = 0;
    const std::int64_t maxResumes = kResumesPerChunk * ((size + chunk - 1) / chunk) + kMaxStalls;
    for (std::int64_t resumes = 0;; ++resumes) {
        // Never more than the announced size: a file that changed fails.
        requireSize(path, size);
        const std::int64_t want = std::min(chunk, size - offset);
        const std::string range =
            "bytes " + std::to_string(offset) + "-" + std::to_string(offset + want - 1) + "/" + std::to_string(size);
        http::Response answer;
        bool sent = false;
        try {
            // A chunk whose connection was lost may have arrived in part or
            // whole: the session says how much it holds, and the upload goes
            // on from there.
            http::resumeAfterLostConnection([&](std::uint64_t&) {
                if (sent) {
                    answer = askSession();
                    return;
                }
                sent = true;
                answer = send([&] { return put(range, offset, want); }, {308});
            });
        } catch (const std::system_error&) {
            // The body could not be read to its end: the file shrank under the transfer.
            requireSize(path, size);
            throw;
        }
        if (answer.status != 308) {
            if (progress) progress(size, size);
            return decode<File>(answer.body);
        }
        const std::int64_t confirmed = confirmedCount(answer.header("Range"));
        if (progress) progress(std::min(confirmed, size), size);
        if (confirmed >= size) throw Failure(0, "uploadEndedEarly");
        // Progress counts only beyond the high-water mark, so a session that
        // alternates between some and none cannot keep it going.
        stalls = confirmed > best ? 0 : stalls + 1;
        best = std::max(best, confirmed);
        if (stalls >= kMaxStalls || resumes + 1 >= maxResumes) throw Failure(0, "uploadStalled");
        offset = confirmed;
    }
}

}  // namespace tarrow
