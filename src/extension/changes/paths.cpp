#include <variant>

#include "extension/core/extension.hpp"
#include "platform/clock.hpp"
#include "platform/fileprovider/errors.hpp"
#include "platform/tasks.hpp"

namespace tarrow {

namespace fp = platform::fileprovider;

std::optional<std::string> FileProviderExtension::partIn(const std::vector<std::pair<std::string, std::string>>& parts,
                                                         const std::string& account) {
    for (const auto& [partAccount, remote] : parts)
        if (partAccount == account) return remote;
    return std::nullopt;
}

std::string FileProviderExtension::ensureFolder(const std::string& account, const std::string& folder) {
    // Usually the account holds the folder already (the top always): answered
    // without starting a task, after the account check the task would make first.
    if (folder.empty()) return makeFolderTask(account, folder);
    runtime(account);
    if (auto held = index.turn([&](DriveIndex::State& s) { return partIn(s.parts(folder), account); })) return *held;
    const std::string key = account + "|" + folder;
    platform::Task<std::string> making;
    bool started = false;
    {
        platform::MutexLock g(pathsLock);
        if (auto it = pathsMaking.find(key); it != pathsMaking.end()) {
            making = it->second;
        } else {
            // A task of its own, so that one caller being cancelled does not
            // fail the others waiting for the same folder.
            auto self = shared_from_this();
            making = platform::spawn([self, account, folder] { return self->makeFolderTask(account, folder); });
            pathsMaking.emplace(key, making);
            started = true;
        }
    }
    if (started) {
        making.wait();
        platform::MutexLock g(pathsLock);
        pathsMaking.erase(key);
    }
    return making.get();
}

std::string FileProviderExtension::makeFolderTask(const std::string& account, const std::string& folder) {
    Runtime rt = runtime(account);
    if (folder.empty()) {
        if (!rt.account.root) throw fp::Error(fp::notAuthenticated);
        return *rt.account.root;
    }

    struct Lead {
        std::string parent;
        std::string name;
    };
    auto found = index.turn([&](DriveIndex::State& s) -> std::variant<std::string, Lead, std::monostate> {
        if (auto held = partIn(s.parts(folder), account)) return *held;
        auto shown = s.shown.find(folder);
        if (shown == s.shown.end()) return std::monostate{};
        auto item = s.items.find(shown->second.id);
        if (item == s.items.end()) return std::monostate{};
        return Lead{shown->second.parent, item->second.name};
    });
    if (auto* remote = std::get_if<std::string>(&found)) return *remote;
    auto* lead = std::get_if<Lead>(&found);
    if (!lead) throw fp::Error(fp::noSuchItem);

    std::string parentId = ensureFolder(account, lead->parent);
    RemoteItem made = rt.store->makeFolder(lead->name, parentId);

    if (recordRemote(account, made, parentId)) signalWorkingSet();
    return made.id;
}

}  // namespace tarrow
