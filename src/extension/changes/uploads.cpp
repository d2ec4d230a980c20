// Upload progress as "upload" events of the activity list, and the multipart
// uploads that a process left open when it stopped.
#include "extension/core/extension.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "shared/activity_feed.hpp"
#include "shared/multipart_uploads.hpp"
#include "shared/upload_journal.hpp"

namespace tarrow {

namespace {

// An open multipart upload is filed in the upload journal as a sending entry
// of its process under "multipart:" + account + "/" + upload id + "/" + id,
// each percent-encoded: the journal's own entries need no new field for it.
constexpr std::string_view kMultipartKey = "multipart:";

std::string multipartKey(const std::string& account, const MultipartUploads::Started& started) {
    using platform::text::percentEncodePathSegment;
    return std::string(kMultipartKey) + percentEncodePathSegment(account) + "/" +
           percentEncodePathSegment(started.uploadId) + "/" + percentEncodePathSegment(started.id);
}

struct OpenUpload {
    std::string key;
    std::string account;
    MultipartUploads::Started started;
};

std::optional<OpenUpload> openUploadOf(const std::string& key) {
    if (!key.starts_with(kMultipartKey)) return std::nullopt;
    std::vector<std::string> pieces;
    std::string_view rest = std::string_view(key).substr(kMultipartKey.size());
    for (std::size_t at = 0; at <= rest.size();) {
        auto slash = rest.find('/', at);
        if (slash == rest.npos) slash = rest.size();
        auto piece = platform::text::percentDecode(rest.substr(at, slash - at));
        if (!piece) return std::nullopt;
        pieces.push_back(std::move(*piece));
        at = slash + 1;
    }
    if (pieces.size() != 3) return std::nullopt;
    return OpenUpload{key, pieces[0], {pieces[1], pieces[2]}};
}

}  // namespace

void FileProviderExtension::fileOpenUploads(StorageProvider& store, const std::string& account) {
    auto* multipart = dynamic_cast<MultipartUploads*>(&store);
    if (!multipart) return;
    multipart->noteUploads([account](const MultipartUploads::Started& started, bool open) {
        const std::string key = multipartKey(account, started);
        try {
            if (!open) return UploadJournal::forget({key});
            const UploadJournal::Entry sending{true, platform::process::ownPid(), platform::clock().now(), {}, {}, {}};
            UploadJournal::edit([&](UploadJournal::Map& journal) { journal.set(key, sending); });
        } catch (const std::exception& e) {
            driveLog().error("%{public}s: open upload not filed: %{public}s", {account, e.what()});
        }
    });
}

void FileProviderExtension::abortStoppedUploads() {
    const std::int32_t own = platform::process::ownPid();
    auto stopped = UploadJournal::edit([&](UploadJournal::Map& journal) {
        std::vector<OpenUpload> out;
        for (const auto& [key, entry] : journal)
            if (entry.sending && entry.pid != own && !UploadJournal::isAlive(entry.pid))
                if (auto open = openUploadOf(key)) out.push_back(std::move(*open));
        return out;
    });
    for (const auto& open : stopped) {
        try {
            auto* multipart = dynamic_cast<MultipartUploads*>(runtime(open.account).store.get());
            if (multipart) multipart->abortUpload(open.started);
            // A store that is no longer an endpoint's has nothing left to end.
            UploadJournal::forget({open.key});
            if (multipart)
                driveLog().notice("%{public}s: ended an upload that a stopped process left open", {open.account});
        } catch (const platform::Cancelled&) {
            throw;
        } catch (...) {
            driveLog().error("%{public}s: an upload left open not ended: %{public}s",
                             {open.account, failureText(std::current_exception())});
        }
    }
}

void FileProviderExtension::noteUpload(std::int64_t sent, std::int64_t total, const std::string& eventId,
                                       const std::string& name, std::int64_t bytes,
                                       const std::optional<std::string>& path) noexcept {
    try {
        ActivityFeed::Event event;
        event.id = eventId;
        event.name = name;
        event.kind = "upload";
        event.progress = total < 1 ? 1.0 : static_cast<double>(sent) / static_cast<double>(total);
        event.bytes = bytes;
        event.done = sent >= total;
        event.at = platform::clock().now();
        event.path = path;
        ActivityFeed::publish(event);
    } catch (const std::exception& e) {
        // Called from inside the store's upload: a lost event must not fail the upload.
        driveLog().error("activity for %{public}s not written: %{public}s", {name, e.what()});
    }
}

UploadProgress FileProviderExtension::uploadProgress(std::string eventId, std::string name, std::int64_t bytes,
                                                     std::optional<std::string> path) {
    return [eventId = std::move(eventId), name = std::move(name), bytes, path = std::move(path)](
               std::int64_t sent, std::int64_t total) { noteUpload(sent, total, eventId, name, bytes, path); };
}

}  // namespace tarrow
