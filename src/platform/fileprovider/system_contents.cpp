// Contents: whole and partial fetches, download requests, and taking the
// handed-back files over into the replica.
#include <algorithm>
#include <stdexcept>

#include "platform/fileprovider/system_impl.hpp"
#include "platform/files.hpp"
#include "platform/tasks.hpp"

namespace tarrow::platform::fileprovider {

namespace {
// Fetches file contents from the extension, whole or in part, and reads them back from the
// replica. A person's read asks the replica first and fetches only what is lacking, while a
// download request fetches in a background task without that check. Both go through fetchWhole or
// fetchPart, which hold a FetchTurn, wait for the answer, check it and hand the file to the
// replica. The turns are counted under the mutex, which is how cancelling can refuse new fetches
// and wait for those under way.
std::string rangeText(Range r) { return std::to_string(r.location) + "+" + std::to_string(r.length); }
}  // namespace

void System::Impl::checkProgress(const std::string& call, const ProgressPtr& progress, std::uint64_t answeredAt) {
    if (!progress) violate(call + ": returned no progress");
    // Zero means the progress has not finished, which is allowed. Otherwise the two marks are
    // compared: finished at 7 and answered at 9 is a breach, finished at 9 and answered at 7 is
    // not.
    auto finished = progress->finishedAt();
    if (finished != 0 && finished < answeredAt)
        violate(call + ": progress completed before the completion handler was called");
}

// Both fetches answer a file and the item, or an error alone.
ItemProperties System::Impl::fetched(const std::string& call, const ItemIdentifier& identifier,
                                     const std::optional<std::string>& path, const ItemPtr& item,
                                     const std::optional<Error>& error) {
    if (error) {
        // An error must come alone; with a file or an item beside it the breach is thrown in place
        // of the extension's error.
        if (path || item) violate(call + ": answered an error together with a file or an item");
        throw *error;
    }
    if (!path || !item) violate(call + ": answered without a file and an item, and without an error");
    auto props = ItemProperties::of(*item);
    if (props.itemIdentifier != identifier) violate(call + ": answered the item " + props.itemIdentifier);
    return props;
}

// The test and the count share one lock, so a cancellation either refuses this fetch or sees it
// counted. When the constructor throws, nothing was counted and no destructor runs.
System::Impl::FetchTurn::FetchTurn(Impl& impl) : impl_(impl) {
    MutexLock g(impl_.mutex);
    if (impl_.fetchesCancelled) throw Error::cocoa(userCancelled);
    ++impl_.fetchesUnderWay;
}

System::Impl::FetchTurn::~FetchTurn() {
    {
        MutexLock g(impl_.mutex);
        --impl_.fetchesUnderWay;
    }
    // Wakes whoever waits for the count to fall, after the lock is released so that the woken
    // thread can take it at once.
    impl_.cv.notify_all();
}

void System::Impl::FetchTurn::dropIfCancelled(const std::optional<std::string>& handedBack) {
    {
        MutexLock g(impl_.mutex);
        // The lock is given up here, before the file is removed, so no disk work happens under it.
        if (!impl_.fetchesCancelled) return;
    }
    // The system asked for it to end: whatever came is nobody's to take.
    if (handedBack) (void)files::removeFile(*handedBack);
    throw Error::cocoa(userCancelled);
}

// Gives a copy, which callers may change freely without touching the replica.
ItemProperties System::Impl::known(const ItemIdentifier& identifier) const {
    auto item = replica.item(identifier);
    if (!item) throw Error(noSuchItem);
    return *item;
}

void System::Impl::fetchWhole(const ItemIdentifier& identifier, Request request) {
    const std::string call = "fetchContentsForItemWithIdentifier(" + identifier + ")";
    std::optional<ItemVersion> version;
    // An item the replica does not know is fetched without a version.
    if (auto item = replica.item(identifier)) version = item->itemVersion;
    auto reply = makeReply<std::optional<std::string>, ItemPtr, std::optional<Error>>(contract, call);
    // Taken before the extension is asked and held until the function ends. The count therefore
    // stays up while the replica takes the file over, not just while the answer is awaited.
    FetchTurn turn(*this);
    auto progress = handOver(
        [&] { return extension->fetchContentsForItemWithIdentifier(identifier, version, request, reply->handler()); });
    auto [path, item, error] = reply->wait(options.completionTimeout);
    checkProgress(call, progress, reply->answeredAt());
    // Comes before the answer is judged, so a cancelled fetch ends as cancelled whatever the
    // extension answered.
    turn.dropIfCancelled(path);
    auto props = fetched(call, identifier, path, item, error);
    // The replica reports trouble as text; any text counts as a breach, since the extension handed
    // the file over.
    auto problem = replica.takeWhole(props, *path);
    if (!problem.empty()) violate(call + ": " + problem);
}

void System::Impl::fetchPart(const ItemIdentifier& identifier, Range minimal, Request request) {
    const std::string call =
        "fetchPartialContentsForItemWithIdentifier(" + identifier + ", " + rangeText(minimal) + ")";
    ItemVersion version;
    if (auto item = replica.item(identifier)) version = item->itemVersion;
    auto reply =
        makeReply<std::optional<std::string>, ItemPtr, Range, MaterializationFlags, std::optional<Error>>(contract,
                                                                                                          call);
    FetchTurn turn(*this);
    auto progress = handOver([&] {
        return partial->fetchPartialContentsForItemWithIdentifier(identifier, version, request, minimal,
                                                                  options.alignment, 0, reply->handler());
    });
    auto [path, item, served, flags, error] = reply->wait(options.completionTimeout);
    (void)flags;
    checkProgress(call, progress, reply->answeredAt());
    turn.dropIfCancelled(path);
    auto props = fetched(call, identifier, path, item, error);

    // At least 1, because an alignment of 0 would divide by zero in the checks below.
    const std::int64_t a = std::max<std::int64_t>(options.alignment, 1);
    // The size from this answer, not the one the replica held, as the file may have changed since.
    const auto size = props.documentSize;
    const std::string got = call + ": served " + rangeText(served);
    if (served.location < 0 || served.length < 0) violate(got + ", which runs backwards");
    if (served.location % a != 0) violate(got + ", which does not start on a multiple of " + std::to_string(a));
    // With alignment 4096 and a file of 10000 bytes, 4096+4096 ends on a multiple and 8192+1808
    // ends at the file's end; both pass. 4096+5000 ends at 9096 and is a breach.
    if (served.end() % a != 0 && !(size && served.end() == *size))
        violate(got + ", which ends neither on a multiple of " + std::to_string(a) + " nor at the end of the file");
    if (size && served.end() > *size) violate(got + ", past the end of the file at " + std::to_string(*size));
    // What was asked beyond the end need not be served: 9000+4096 of 10000 bytes needs only 9000
    // to 10000, which 8192+1808 covers. When the file now ends before the asked start, there is
    // nothing to cover.
    std::int64_t needEnd = size ? std::min(minimal.end(), *size) : minimal.end();
    if (minimal.location < needEnd && (served.location > minimal.location || served.end() < needEnd))
        violate(got + ", which does not cover the asked range");

    auto problem = replica.takePart(props, *path, served);
    if (!problem.empty()) violate(call + ": " + problem);
}

void System::Impl::requestDownload(const ItemIdentifier& identifier, std::optional<Range> range,
                                   ErrorHandler completion) {
    std::optional<Error> refusal;
    bool serve = false;
    {
        // One lock spans the decision and the count, so an accepted download is already pending
        // when another thread next looks.
        MutexLock g(mutex);
        // Logged before any check, so refused requests appear too.
        downloadLog.push_back({identifier, range});
        if (stopping) refusal = Error(providerNotFound);
        else if (fetchesCancelled) refusal = Error::cocoa(userCancelled);
        else if (!replica.item(identifier)) refusal = Error(noSuchItem);
        else if (range && (range->location < 0 || range->length <= 0)) refusal = Error::cocoa(featureUnsupported);
        serve = !refusal && options.servesDownloads;
        if (serve) ++pendingDownloads;
    }
    // Runs as a task, outside the lock. It tells only whether the request was accepted and does
    // not wait for the download.
    if (completion) submit([completion = std::move(completion), refusal] { completion(refusal); });
    if (!serve) return;
    // The captured pointer keeps the Impl alive until the task has ended.
    submit([self = shared_from_this(), identifier, range] {
        try {
            // Without partial fetching a range is served by fetching the whole file.
            if (range && self->partial) self->fetchPart(identifier, *range, Request{true});
            else self->fetchWhole(identifier, Request{true});
        } catch (const ContractViolation&) {
            // Already reported.
        } catch (const std::exception& e) {
            // Nobody waits for this result, so the error is kept in the log instead of thrown.
            self->noteError("download of " + identifier + ": " + e.what());
        }
        // Lowered last and also after a failure, so whoever waits for zero finds the outcome
        // recorded and is not left waiting.
        MutexLock g(self->mutex);
        --self->pendingDownloads;
        self->cv.notify_all();
    });
}

std::string System::readFile(const ItemIdentifier& identifier) {
    auto path = materialize(identifier);
    auto bytes = files::readFile(path);
    if (!bytes) throw std::runtime_error("cannot read the replica file " + path);
    return *bytes;
}

std::string System::materialize(const ItemIdentifier& identifier) {
    auto item = impl_->known(identifier);
    if (item.isFolder()) throw std::invalid_argument(item.filename + " is a folder");
    // A partly held file does not count, and the whole is fetched again.
    if (!impl_->replica.hasWhole(identifier)) impl_->fetchWhole(identifier, Request{false});
    return *impl_->replica.contentPath(identifier);
}

std::string System::readRange(const ItemIdentifier& identifier, std::int64_t offset, std::int64_t length) {
    auto item = impl_->known(identifier);
    if (item.isFolder()) throw std::invalid_argument(item.filename + " is a folder");
    if (offset < 0 || length < 0) throw std::invalid_argument("a range cannot run backwards");
    // For a file of 100 bytes, 90+20 becomes 90+10, and 120+20 becomes length 0, which is answered
    // as an empty string without a fetch.
    auto clip = [&](const ItemProperties& i) {
        std::int64_t end = offset + length;
        if (i.documentSize) end = std::min(end, *i.documentSize);
        return Range{offset, std::max<std::int64_t>(end - offset, 0)};
    };
    Range want = clip(item);
    if (want.length == 0) return "";
    if (!impl_->replica.covers(identifier, want)) {
        if (impl_->partial) impl_->fetchPart(identifier, want, Request{false});
        else impl_->fetchWhole(identifier, Request{false});
        // Cut again from the replica's current item, because the fetch may have brought another
        // size: 90+10 becomes 90+5 if the file now has 95 bytes.
        want = clip(impl_->known(identifier));
    }
    return impl_->replica.read(identifier, want);
}

// Purely local: the extension is not told, and a later read fetches again.
void System::evict(const ItemIdentifier& identifier) { impl_->replica.dropContent(identifier); }

}  // namespace tarrow::platform::fileprovider
