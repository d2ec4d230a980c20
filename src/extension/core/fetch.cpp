// Whole and partial contents, and the fetch-ahead marks that tell a fetch the
// system makes for fetch-ahead from a person's own.
#include <optional>
#include <type_traits>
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

// The smallest span partRange gives out, and the unit in which partTask counts pieces, so it has
// to stay equal to the reader's own piece size.
constexpr std::int64_t kPiece = PieceReader::kPieceSize;

// How a fetch counts: a fetch-ahead one frees its feeder slot by key, a
// person's (no key) holds the feeder while it runs.
struct FetchMarks {
    // Has to equal the key of the job the feeder queued: fetchTask builds it from the identifier
    // alone, partTask from the identifier and the range.
    std::optional<std::string> feederKey;
    bool siblings = false;  // fetch the item's folder ahead afterwards
};

}  // namespace

// One fetch from its look-ups to its one answer: item and runtime, temporary
// file, people count, transfer, feeder told, sibling fetch-ahead, answer.
// `take` reads the marks, `transfer` fills the file and gives what `done`
// (log lines, events) and `answer` need; `refuse` answers a failure, after
// the file was removed and the feeder told. Only `answer` and `refuse` call
// the completion handler, and exactly one of them runs.
template <class Take, class Transfer, class Done, class Answer, class Refuse>
void FileProviderExtension::serveFetch(const std::string& identifier, const char* failedLine, Take take,
                                       Transfer transfer, Done done, Answer answer, Refuse refuse) {
    using Result = std::invoke_result_t<Transfer&, const Item&, const Runtime&, const std::string&>;
    std::shared_ptr<const Item> found;
    // Stays empty until tempURL has returned, which is how the failure path knows whether there is
    // a file to remove.
    std::string url;
    FetchMarks marks;
    bool owed = false;  // the feeder waits to hear of this fetch's end
    // Optional because it is filled inside the try block and read by `answer` after it; Result
    // itself needs no default constructor.
    std::optional<Result> result;
    try {
        // The look-ups come before the marks are taken, so a fetch that fails here uses up no mark
        // and owes the feeder nothing.
        found = std::make_shared<const Item>(item(identifier));
        const auto rt = runtime(found->account());
        url = tempURL();
        marks = take(*found);
        if (!marks.feederKey) feeder->raisePeople();
        // Set only after raisePeople has returned: from here on, a failure has to be reported to
        // the feeder exactly once.
        owed = true;
        result.emplace(transfer(*found, rt, url));
        // Cleared before the call below, so that an exception from it or from a later step cannot
        // make the handler report the same fetch twice.
        owed = false;
        feeder->finished(marks.feederKey);
        // Still inside the try block: an exception here or in `done` removes the file and refuses
        // the fetch, even though the transfer itself succeeded.
        if (marks.siblings) fetchAheadSiblings(*found);
        done(*found, *result);
    } catch (...) {
        // Cancellation lands here too and is answered through `refuse` instead of being rethrown,
        // because the completion handler is owed an answer in that case as well.
        auto error = std::current_exception();
        if (owed) feeder->finished(marks.feederKey);
        // What a transfer left behind is no answer anyone will take.
        if (!url.empty()) (void)platform::files::removeFile(url);
        // One its host stopped (endBackground) failed at nothing it was asked.
        if (!platform::isCancelled()) driveLog().error(failedLine, {failureText(error)});
        refuse(replyError(error));
        return;
    }
    // Kept outside the try block: if the completion handler threw inside it, `refuse` would call
    // the same handler a second time.
    answer(found, url, *result);
}

// ---- entry points ----

fp::ProgressPtr FileProviderExtension::fetchContentsForItemWithIdentifier(const fp::ItemIdentifier& identifier,
                                                                          std::optional<fp::ItemVersion>, fp::Request,
                                                                          fp::FetchHandler completion) {
    // The task holds a shared pointer to the extension and its own copies of the arguments, since
    // it may run on after this call has returned.
    return runWithProgress(
        [self = shared_from_this(), identifier, completion = std::move(completion)] {
            self->fetchTask(identifier, completion);
        },
        true);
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
        },
        true);
}

// ---- marks ----

bool FileProviderExtension::takeAheadItem(const std::string& identifier) {
    const auto now = platform::clock().now();
    platform::MutexLock g(aheadLock);
    auto it = aheadItems.find(identifier);
    if (it == aheadItems.end()) return false;
    // Read before the erase, which invalidates the iterator. An expired mark is removed as well,
    // but the fetch then counts as a person's.
    const bool fresh = now - it->second < kAheadMarkLifetime;
    aheadItems.erase(it);
    return fresh;
}

// Looks at the mark without using it up, unlike takeAheadItem, so that several part fetches of one
// item can all see it. An expired mark counts as none but is left in the map.
bool FileProviderExtension::wasAheadItem(const std::string& identifier) {
    const auto now = platform::clock().now();
    platform::MutexLock g(aheadLock);
    auto it = aheadItems.find(identifier);
    return it != aheadItems.end() && now - it->second < kAheadMarkLifetime;
}

// Matches only the exact location and length, and uses up one mark per call, so a range marked
// twice answers two fetches. Range marks have no age limit here.
bool FileProviderExtension::takeAheadRange(const std::string& identifier, std::int64_t location, std::int64_t length) {
    platform::MutexLock g(aheadLock);
    auto it = aheadRanges.find(identifier);
    if (it == aheadRanges.end()) return false;
    auto& list = it->second;
    for (auto r = list.begin(); r != list.end(); ++r) {
        if (r->location != location || r->length != length) continue;
        list.erase(r);
        // Drops the item's entry with its last range, so the map keeps no empty lists. Both
        // iterators may be invalid by now, hence the immediate return.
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
    // Covers three cases: no manager, a manager that threw, and one that returned an empty path.
    if (folder.empty()) folder = platform::files::temporaryFolder();
    // A new name for each fetch keeps fetches running at the same time, even of the same item, out
    // of each other's files.
    return platform::files::joinPath(folder, platform::newUUID());
}

// ---- whole file ----

void FileProviderExtension::fetchTask(const std::string& identifier, const fp::FetchHandler& completion) {
    const double started = platform::clock().monotonic();
    // Written by the take step and read by the `done` step; serveFetch runs both before it
    // returns, so capturing this local by reference holds.
    bool ahead = false;
    serveFetch(
        identifier, "fetch failed: %{public}s",
        [&](const Item&) {
            ahead = takeAheadItem(identifier);
            return FetchMarks{ahead ? std::optional<std::string>(AheadFeeder::Job{identifier, std::nullopt}.key())
                                    : std::nullopt,
                              !ahead};
        },
        [](const Item& it, const Runtime& rt, const std::string& url) {
            const auto& store = rt.reader->store();
            // Sizes below 1 go to the download branch with the large files, because there is no
            // length to ask for or to check the answer against.
            if (it.size() >= 1 && it.size() <= kWholeInMemoryLimit) {
                auto bytes = store->read(it.remote(), ByteRange{0, it.size()});
                // A short answer handed over as the file would be taken for the whole of it.
                if (static_cast<std::int64_t>(bytes.size()) != it.size())
                    throw StorageFailure(StorageFailure::Kind::other, 0, "wrongLength");
                platform::files::writeWhole(url, bytes);
            } else {
                store->download(it.remote(), url);
            }
            return it.size();
        },
        [&](const Item& it, std::int64_t size) {
            driveLog().notice("whole file: %{public}lld bytes in %{public}ld ms%{public}s",
                              {static_cast<long long>(size), platform::millisecondsSince(started),
                               std::string(ahead ? " (ahead)" : "")});
            // Only a person's fetch is published as activity; one made for fetch-ahead ends with
            // the log line.
            if (ahead) return;
            ActivityFeed::Event event;
            // Built from the identifier alone, so fetching the same item again gives the same
            // event id.
            event.id = "d-" + identifier;
            event.name = it.filename();
            event.kind = "download";
            event.progress = 1.0;
            event.bytes = size;
            event.done = true;
            event.at = platform::clock().now();
            event.path = index.path(identifier);
            ActivityFeed::publish(event);
        },
        [&](const std::shared_ptr<const Item>& found, const std::string& url, std::int64_t) {
            completion(url, found, std::nullopt);
        },
        [&](const fp::Error& error) { completion(std::nullopt, nullptr, error); });
}

// ---- partial range ----

ByteRange FileProviderExtension::partRange(std::int64_t location, std::int64_t length, std::int64_t alignment,
                                           std::int64_t size) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // An alignment of 0, 1 or below means none; using 1 also keeps the remainders below from
    // dividing by zero.
    const std::int64_t a = alignment >= 2 ? alignment : 1;
    size = std::max<std::int64_t>(size, 0);
    location = std::max<std::int64_t>(location, 0);
    length = std::max<std::int64_t>(length, 0);
    const std::int64_t start = location - location % a;
    // A start at or past the end gives an empty range at the end of the file, which partTask
    // recognises by its equal bounds.
    if (start >= size) return ByteRange{size, size};
    // Sums that would pass the largest value reach past any file, so they saturate.
    const auto plus = [&](std::int64_t x, std::int64_t y) { return x > kMax - y ? kMax : x + y; };
    // Reaches at least one piece past the aligned start, however few bytes were asked for.
    const std::int64_t e = std::max(plus(location, length), plus(start, kPiece));
    if (e >= size) return ByteRange{start, size};
    const std::int64_t over = e % a;
    const std::int64_t up = over == 0 ? 0 : a - over;
    // Rounds the end up to the alignment but never past the file. With alignment 4096 and e =
    // 10000, over is 1808 and up is 2288, giving 12288; in a file of 11000 bytes only 1000 remain,
    // so the end is 11000. Comparing with size - e avoids an overflow in e + up.
    return ByteRange{start, up > size - e ? size : e + up};
}

void FileProviderExtension::partTask(const std::string& identifier, fp::Range minimal, std::int64_t alignment,
                                     const fp::PartialFetchHandler& completion) {
    bool tookRange = false;
    double started = 0;
    ByteRange range;
    serveFetch(
        identifier, "part fetch failed: %{public}s",
        [&](const Item& it) {
            // The two marks decide different things: the range mark sets how the feeder counts
            // this fetch, the item mark whether siblings follow. A part that matches no marked
            // range, of an item still marked, counts as a person's yet starts no sibling
            // fetch-ahead.
            const bool wasAhead = wasAheadItem(identifier);
            tookRange = takeAheadRange(identifier, minimal.location, minimal.length);
            range = partRange(minimal.location, minimal.length, alignment, it.size());
            started = platform::clock().monotonic();
            return FetchMarks{tookRange ? std::optional<std::string>(AheadFeeder::Job{identifier, minimal}.key())
                                        : std::nullopt,
                              !wasAhead};
        },
        [&](const Item& it, const Runtime& rt, const std::string& url) {
            const auto [start, end] = range;
            auto& reader = *rt.reader;
            reader.fill(it.remote(), it.size(), it.revision(), range, url, !tookRange);
            // An empty range has no last byte, so the piece arithmetic below would not apply to
            // it.
            if (end == start) return end;
            // The end is exclusive, so the last byte served is end - 1; a range ending exactly on
            // a piece boundary belongs to the piece before it.
            const std::int64_t last = (end - 1) / kPiece, lastOfFile = (it.size() - 1) / kPiece;
            const std::int64_t n = reader.cachedRun(it.remote(), it.revision(), it.size(), last, kCachedRun);
            // The run is counted from piece `last` itself: with last = 2 and n = 3 it covers
            // pieces 2 to 4 and ends at 5 * kPiece. If piece 4 is the file's last, it may be
            // short, so the end is the file size instead.
            const std::int64_t newEnd = last + n > lastOfFile ? it.size() : (last + n) * kPiece;
            if (n == 0 || newEnd <= end) return end;
            // Only the stretch past `end` is added, as the first fill already wrote the rest to
            // the same file.
            reader.fill(it.remote(), it.size(), it.revision(), ByteRange{end, newEnd}, url, !tookRange);
            return newEnd;
        },
        [&](const Item& it, std::int64_t served) {
            driveLog().notice("part: %{public}lld of %{public}lld bytes in %{public}ld ms",
                              {static_cast<long long>(served - range.lower), static_cast<long long>(it.size()),
                               platform::millisecondsSince(started)});
        },
        [&](const std::shared_ptr<const Item>& found, const std::string& url, std::int64_t served) {
            // `served` is an end offset, not a length, so the start is subtracted. The range
            // reported is the one actually filled, which can be wider than the one asked for.
            completion(url, found, fp::Range{range.lower, served - range.lower}, 0, std::nullopt);
        },
        [&](const fp::Error& error) { completion(std::nullopt, nullptr, fp::Range{0, 0}, 0, error); });
}

}  // namespace tarrow
