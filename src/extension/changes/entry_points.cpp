// The system's calls that change items: each hands its work to a task and
// returns a progress of one unit at once.
#include "extension/core/extension.hpp"

namespace tarrow {

namespace fp = platform::fileprovider;

fp::ProgressPtr FileProviderExtension::createItemBasedOnTemplate(fp::ItemPtr itemTemplate, fp::ItemFields,
                                                                 std::optional<std::string> contents,
                                                                 fp::CreateItemOptions options, fp::Request,
                                                                 fp::ItemChangeHandler completion) {
    return createProgress(std::move(itemTemplate), std::move(contents), options, std::move(completion));
}

fp::ProgressPtr FileProviderExtension::createProgress(fp::ItemPtr itemTemplate, std::optional<std::string> contents,
                                                      fp::CreateItemOptions options,
                                                      fp::ItemChangeHandler completion) {
    return runWithProgress([self = shared_from_this(), itemTemplate = std::move(itemTemplate),
                            contents = std::move(contents), options, completion = std::move(completion)] {
        self->createTask(itemTemplate, options, completion, contents);
    });
}

fp::ProgressPtr FileProviderExtension::deleteItemWithIdentifier(const fp::ItemIdentifier& identifier, fp::ItemVersion,
                                                                fp::DeleteItemOptions, fp::Request,
                                                                fp::ErrorHandler completion) {
    // The base version plays no part: a deletion is carried out whatever version the system names.
    return deleteProgress(identifier, std::move(completion));
}

fp::ProgressPtr FileProviderExtension::deleteProgress(const std::string& identifier, fp::ErrorHandler completion) {
    return runWithProgress([self = shared_from_this(), identifier, completion = std::move(completion)] {
        self->deleteItem(identifier, completion);
    });
}

}  // namespace tarrow
