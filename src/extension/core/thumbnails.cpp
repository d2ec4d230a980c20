// Thumbnails for Finder, answered from the preview store; a large one is
// taken as a sign that the file is selected.
#include <system_error>

#include "extension/core/extension.hpp"
#include "extension/core/preview_store.hpp"

namespace tarrow {

namespace fp = platform::fileprovider;

fp::ProgressPtr FileProviderExtension::fetchThumbnailsForItemIdentifiers(std::vector<fp::ItemIdentifier> identifiers,
                                                                         fp::Size size,
                                                                         fp::ThumbnailHandler perThumbnailCompletion,
                                                                         fp::ErrorHandler completion) {
    auto progress = fp::Progress::withTotalUnitCount(static_cast<std::int64_t>(identifiers.size()));
    const double started = platform::clock().monotonic();
    platform::spawn([self = shared_from_this(), identifiers = std::move(identifiers), width = size.width, progress,
                     perThumbnail = std::move(perThumbnailCompletion), completion = std::move(completion), started] {
        self->thumbnailsTask(identifiers, width, progress, perThumbnail, completion, started);
    });
    return progress;
}

void FileProviderExtension::thumbnailsTask(const std::vector<std::string>& identifiers, double width,
                                           const fp::ProgressPtr& progress, const fp::ThumbnailHandler& perThumbnail,
                                           const fp::ErrorHandler& completion, double started) {
    auto answer = [&](const std::string& id) {
        auto data = thumbnailOne(id, width);
        perThumbnail(id, std::move(data), std::nullopt);
        progress->addCompletedUnitCount(1);
    };
    {
        platform::TaskGroup<void> group;
        for (const auto& id : identifiers) {
            try {
                group.add([&answer, &id] { answer(id); });
            } catch (const std::system_error&) {
                answer(id);  // no thread for a child: answered here, so none goes unanswered
            }
        }
    }
    driveLog().notice("thumbnails: %{public}ld at %{public}ldpt in %{public}ld ms",
                      {static_cast<long long>(identifiers.size()), static_cast<long long>(width), platform::millisecondsSince(started)});
    completion(std::nullopt);
}

std::optional<std::string> FileProviderExtension::thumbnailOne(const std::string& identifier, double width) {
    std::optional<DriveIndex::Shown> entry;
    std::optional<std::string> data;
    try {
        entry = index.turn([&](DriveIndex::State& s) -> std::optional<DriveIndex::Shown> {
            auto it = s.shown.find(identifier);
            if (it == s.shown.end()) return std::nullopt;
            return it->second;
        });
        if (!entry) return std::nullopt;
        auto rt = runtime(std::string(entry->account()));
        data = previews->preview(*entry, *rt.store);
    } catch (...) {
        // A thumbnail reports no failure: it comes without data.
        return std::nullopt;
    }
    if (width >= kSelectedWidth && !entry->isFolder && entry->size > 0) {
        // The preview is had already; fetch-ahead going wrong does not take it away.
        try {
            fetchAheadSelected(Item::fromShown(*entry));
        } catch (...) {
            driveLog().error("selected fetch ahead failed: %{public}s", {failureText(std::current_exception())});
        }
    }
    return data;
}

}  // namespace tarrow
