// Upload progress as "upload" events of the activity list.
#include "extension/core/extension.hpp"
#include "platform/clock.hpp"
#include "shared/activity_feed.hpp"

namespace tarrow {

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
