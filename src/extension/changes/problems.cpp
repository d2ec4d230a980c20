#include "shared/problems.hpp"

#include "extension/core/extension.hpp"
#include "platform/clock.hpp"

namespace tarrow {

std::optional<std::string> FileProviderExtension::displayPath(const std::string& name, const std::string& parent) {
    return pathUnder(name, index.path(parent));
}

std::optional<std::string> FileProviderExtension::pathUnder(const std::string& name,
                                                            const std::optional<std::string>& parentPath) {
    if (!parentPath) return std::nullopt;
    if (parentPath->empty()) return name;
    return *parentPath + "/" + name;
}

void FileProviderExtension::noteProblem(std::exception_ptr error, const std::string& id, const std::string& name,
                                        const std::optional<std::string>& parent, std::int64_t bytes) noexcept {
    try {
        auto why = Problems::why(error);
        if (!why) return;
        auto path = parent ? displayPath(name, *parent) : index.path(id);
        bool isOnline = online();
        Date now = platform::clock().now();
        Problems::Entry recorded;
        Problems::edit(Problems::listFile(), [&](std::vector<Problems::Entry>& list) {
            recorded = Problems::record(list, id, name, path.value_or(""), bytes, *why, isOnline, now);
        });
        driveLog().notice("not uploaded (%{public}s, try %ld)",
                          {std::string(Problems::whyName(*why)), static_cast<long long>(recorded.tries)});
    } catch (...) {
        // A note is a courtesy to the person; the failure it describes has
        // already been answered, so nothing here may replace it.
        driveLog().error("problem note for %{public}s not written", {id});
    }
}

}  // namespace tarrow
