// Whole and partial contents, and the fetch-ahead marks that tell a fetch the
// system makes for fetch-ahead from a person's own.
#include <filesystem>
#include <optional>
#include <utility>
#include <limits>

#include "extension/core/extension.hpp"
#include "platform/file_writer.hpp"
#include "platform/files.hpp"
#include "platform/uuid.hpp"
#include "shared/activity_feed.hpp"

namespace tarrow {

namespace fp = platform::fileprovider;

namespace {

constexpr std::int64_t kPiece = PieceReader::kPieceSize;

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// What a transfer left behind is no answer anyone will take.
void discard(const std::string& url) { (void)platform::files::removeFile(url); }

// The item a fetch asks for and its account's runtime; a failure goes to `fail` and gives nothing.
template <class Fail>
std::optional<std::pair<std::shared_ptr<const FileProviderExtension::Item>, FileProviderExtension::Runtime>> lookUp(
    FileProviderExtension& extension, const std::string& identifier, Fail& fail) {
    try {
        auto found = std::make_shared<const FileProviderExtension::Item>(extension.item(identifier));
        auto rt = extension.runtime(found->account());
        return std::make_pair(std::move(found), std::move(rt));
    } catch (...) {
        fail(std::current_exception());
        return std::nullopt;
    }
}

}  // namespace

// ---- entry points ----

fp::ProgressPtr FileProviderExtension::fetchContentsForItemWithIdentifier(const fp::ItemIdentifier& identifier,
                                                                          std::optional<fp::ItemVersion>, fp::Request,
                                                                          fp::FetchHandler completion) {
    return runWithProgress([self = shared_from_this(), identifier, completion = std::move(completion)] {
        self->fetchTask(identifier, completion);
    });
}

fp::ProgressPtr FileProviderExtension::fetchPartialContentsForItemWithIdentifier(
    const fp::ItemIdentifier& identifier, fp::ItemVersion, fp::Request, fp::Range minimalRange, std::int64_t alignment,
    fp::FetchContentsOptions, fp::PartialFetchHandler completion) {
    driveLog().notice("part asked: %{public}ld+%{public}ld align %{public}ld",
                      {static_cast<long long>(minimalRange.location), static_cast<long long>(minimalRange.length),
                       static_cast<long long>(alignment)});
    return runWithProgress(
        [self = shared_from_this(), identifier, minimalRange, alignment, completion = std::move(completion)] {
            self->partTask(identifier, minimalRange, alignment, completion);
        });
}

// ---- marks ----

bool FileProviderExtension::takeAheadItem(const std::string& identifier) {
    const auto now = platform::clock().now();
    std::lock_guard g(aheadLock);
    auto it = aheadItems.find(identifier);
    if (it == aheadItems.end()) return false;
    const bool fresh = now - it->second < kAheadMarkLifetime;
    aheadItems.erase(it);
    return fresh;
}

bool FileProviderExtension::wasAheadItem(const std::string& identifier) {
    const auto now = platform::clock().now();
    std::lock_guard g(aheadLock);
    auto it = aheadItems.find(identifier);
    return it != aheadItems.end() && now - it->second < kAheadMarkLifetime;
}

bool FileProviderExtension::takeAheadRange(const std::string& identifier, std::int64_t location, std::int64_t length) {
    std::lock_guard g(aheadLock);
    auto it = aheadRanges.find(identifier);
    if (it == aheadRanges.end()) return false;
    auto& list = it->second;
    for (auto r = list.begin(); r != list.end(); ++r) {
        if (r->location != location || r->length != length) continue;
        list.erase(r);
        if (list.empty()) aheadRanges.erase(it);
        return true;
    }
    return false;
}

// ---- temporary files ----

std::string FileProviderExtension::tempURL() {
    std::string folder;
    if (manager) {
        try {
            folder = manager->temporaryDirectoryURL();
        } catch (const fp::Error&) {
            // The process's own temporary folder serves as well.
        }
    }
    if (folder.empty()) {
        std::error_code ec;
        folder = std::filesystem::temp_directory_path(ec).string();
        if (ec || folder.empty()) folder = "/tmp";
    }
    return platform::files::joinPath(folder, platform::newUUID());
}

// ---- whole file ----

void FileProviderExtension::fetchTask(const std::string& identifier, const fp::FetchHandler& completion) {
    const double started = platform::clock().monotonic();
    auto fail = [&](std::exception_ptr error) {
        driveLog().error("fetch failed: %{public}s", {describe(error)});
        completion(std::nullopt, nullptr, replyError(error));
    };

    auto looked = lookUp(*this, identifier, fail);
    if (!looked) return;
    const std::shared_ptr<const Item>& found = looked->first;
    const Runtime& rt = looked->second;
    const Item& it = *found;
    const std::string url = tempURL();
    const bool ahead = takeAheadItem(identifier);
    if (!ahead) feeder->raisePeople();
    const std::optional<std::string> feederKey = ahead ? std::optional<std::string>(identifier) : std::nullopt;

    try {
        const auto& store = rt.reader->store();
        if (it.size() >= 1 && it.size() <= kWholeInMemoryLimit) {
            auto bytes = store->read(it.remote(), ByteRange{0, it.size()});
            // A short answer handed over as the file would be taken for the whole of it.
            if (static_cast<std::int64_t>(bytes.size()) != it.size())
                throw StorageFailure(StorageFailure::Kind::other, 0, "wrongLength");
            platform::files::writeWhole(url, bytes);
        } else {
            store->download(it.remote(), url);
        }
    } catch (...) {
        auto error = std::current_exception();
        feeder->finished(feederKey);
        discard(url);
        fail(error);
        return;
    }
    feeder->finished(feederKey);

    if (!ahead) fetchAheadSiblings(*found);
    driveLog().notice("whole file: %{public}lld bytes in %{public}ld ms%{public}s",
                      {static_cast<long long>(it.size()), platform::millisecondsSince(started),
                       std::string(ahead ? " (ahead)" : "")});
    if (!ahead) {
        ActivityFeed::Event event;
        event.id = "d-" + identifier;
        event.name = it.filename();
        event.kind = "download";
        event.progress = 1.0;
        event.bytes = it.size();
        event.done = true;
        event.at = platform::clock().now();
        event.path = index.path(identifier);
        ActivityFeed::publish(event);
    }
    completion(url, found, std::nullopt);
}

// ---- partial range ----

ByteRange FileProviderExtension::partRange(std::int64_t location, std::int64_t length, std::int64_t alignment,
                                           std::int64_t size) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t a = alignment >= 2 ? alignment : 1;
    size = std::max<std::int64_t>(size, 0);
    location = std::max<std::int64_t>(location, 0);
    length = std::max<std::int64_t>(length, 0);
    const std::int64_t start = location - location % a;
    if (start >= size) return ByteRange{size, size};
    // Sums that would pass the largest value reach past any file, so they saturate.
    const auto plus = [&](std::int64_t x, std::int64_t y) { return x > kMax - y ? kMax : x + y; };
    const std::int64_t e = std::max(plus(location, length), plus(start, kPiece));
    if (e >= size) return ByteRange{start, size};
    const std::int64_t over = e % a;
    const std::int64_t up = over == 0 ? 0 : a - over;
    return ByteRange{start, up > size - e ? size : e + up};
}

void FileProviderExtension::partTask(const std::string& identifier, fp::Range minimal, std::int64_t alignment,
                                     const fp::PartialFetchHandler& completion) {
    auto fail = [&](std::exception_ptr error) {
        driveLog().error("part fetch failed: %{public}s", {describe(error)});
        completion(std::nullopt, nullptr, fp::Range{0, 0}, 0, replyError(error));
    };

    auto looked = lookUp(*this, identifier, fail);
    if (!looked) return;
    const std::shared_ptr<const Item>& found = looked->first;
    const Runtime& rt = looked->second;
    const Item& it = *found;
    const bool wasAhead = wasAheadItem(identifier);
    const bool tookRange = takeAheadRange(identifier, minimal.location, minimal.length);
    const auto [start, end] = partRange(minimal.location, minimal.length, alignment, it.size());

    const std::string url = tempURL();
    const double started = platform::clock().monotonic();
    if (!tookRange) feeder->raisePeople();
    const std::optional<std::string> feederKey =
        tookRange ? std::optional<std::string>(identifier + "#" + std::to_string(minimal.location) + "+" +
                                               std::to_string(minimal.length))
                  : std::nullopt;

    std::int64_t served = end;
    try {
        auto& reader = *rt.reader;
        reader.fill(it.remote(), it.size(), it.revision(), ByteRange{start, end}, url, !tookRange);
        if (end > start) {
            const std::int64_t last = (end - 1) / kPiece, lastOfFile = (it.size() - 1) / kPiece;
            const std::int64_t n = reader.cachedRun(it.remote(), it.revision(), last, lastOfFile, kCachedRun);
            const std::int64_t newEnd = last + n > lastOfFile ? it.size() : (last + n) * kPiece;
            if (n > 0 && newEnd > end) {
                reader.fill(it.remote(), it.size(), it.revision(), ByteRange{end, newEnd}, url, !tookRange);
                served = newEnd;
            }
        }
    } catch (...) {
        auto error = std::current_exception();
        feeder->finished(feederKey);
        discard(url);
        fail(error);
        return;
    }
    feeder->finished(feederKey);

    driveLog().notice("part: %{public}lld of %{public}lld bytes in %{public}ld ms",
                      {static_cast<long long>(served - start), static_cast<long long>(it.size()),
                       platform::millisecondsSince(started)});
    if (!wasAhead) fetchAheadSiblings(*found);
    completion(url, found, fp::Range{start, served - start}, 0, std::nullopt);
}

}  // namespace tarrow
