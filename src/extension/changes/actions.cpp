// The custom actions Finder offers on items of the location: keep, stop
// keeping, show the item's web page, return items to where they came from.
// Only keeping is done here; the others are handed to the host application.
#include "extension/changes/actions.hpp"

#include "extension/core/extension.hpp"
#include "platform/url.hpp"

namespace tarrow {

namespace fp = platform::fileprovider;

fp::ProgressPtr FileProviderExtension::performActionWithIdentifier(const std::string& actionIdentifier,
                                                                   std::vector<fp::ItemIdentifier> itemIdentifiers,
                                                                   fp::ErrorHandler completion) {
    std::vector<std::string> ids;
    ids.reserve(itemIdentifiers.size());
    for (auto& identifier : itemIdentifiers)
        ids.push_back(identifier == fp::kRootContainerItemIdentifier ? std::string() : std::move(identifier));
    return performAction(actionIdentifier, std::move(ids), std::move(completion));
}

fp::ProgressPtr FileProviderExtension::performAction(const std::string& actionIdentifier, std::vector<std::string> ids,
                                                     fp::ErrorHandler completion) {
    auto progress = fp::Progress::withTotalUnitCount(1);
    platform::spawn([self = shared_from_this(), actionIdentifier, ids = std::move(ids), progress,
                     completion = std::move(completion)] {
        self->actionTask(actionIdentifier, ids, progress, completion);
    });
    return progress;
}

void FileProviderExtension::actionTask(const std::string& actionIdentifier, const std::vector<std::string>& ids,
                                       const fp::ProgressPtr& progress, const fp::ErrorHandler& completion) {
    try {
        if (actionIdentifier == actions::kKeep || actionIdentifier == actions::kStopKeeping) {
            const bool keep = actionIdentifier == actions::kKeep;
            // Finder reads the new keep marks from the working set.
            if (index.setKept(ids, keep)) signalWorkingSet();
            driveLog().notice("%{public}s %{public}ld items",
                              {std::string(keep ? "kept" : "stopped keeping"), static_cast<long long>(ids.size())});
        } else if (actionIdentifier == actions::kShowGoogle || actionIdentifier == actions::kShowOneDrive) {
            if (ids.empty()) throw fp::Error(fp::noSuchItem);
            auto entry = index.turn([&](DriveIndex::State& s) -> std::optional<DriveIndex::Shown> {
                auto it = s.shown.find(ids.front());
                if (it == s.shown.end()) return std::nullopt;
                return it->second;
            });
            if (!entry) throw fp::Error(fp::noSuchItem);
            auto rt = runtime(std::string(entry->account()));
            auto address = rt.store->webLink(std::string(entry->remote()), entry->isFolder);
            if (!address) throw fp::Error(fp::noSuchItem);
            // Refused (not an https address): nothing reached the host.
            if (!SharedGroup::askOpen(*address)) throw fp::Error(fp::noSuchItem);
            auto parsed = platform::url::parse(*address);
            driveLog().notice("asked the app to open %{public}s",
                              {parsed && !parsed->host.empty() ? parsed->host : std::string("?")});
        } else if (actionIdentifier == actions::kReturnOriginal) {
            SharedGroup::askReturn(ids);
            driveLog().notice("asked the app to return %{public}ld items", {static_cast<long long>(ids.size())});
        } else {
            throw fp::Error::cocoa(fp::featureUnsupported);
        }
    } catch (...) {
        auto error = std::current_exception();
        driveLog().error("action %{public}s: %{public}s", {actionIdentifier, failureText(error)});
        completion(bridgedError(error));
        return;
    }
    progress->setCompletedUnitCount(1);
    completion(std::nullopt);
}

}  // namespace tarrow
