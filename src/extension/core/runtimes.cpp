// Account runtimes, token closures, the drive log, log hooks and the network
// flag. The stores themselves come from the builder handed in from outside.
#include <algorithm>
#include <set>

#include "extension/core/extension.hpp"
#include "platform/fileprovider/errors.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/netpath.hpp"
#include "platform/text.hpp"

namespace tarrow {

namespace fp = platform::fileprovider;

namespace {

constexpr double kTokenMargin = 60;

platform::Mutex g_onlineLock;  // leaf lock: one read or write of the flag
bool g_online GUARDED_BY(g_onlineLock) = true;

}  // namespace

// ---- process-wide ----

const platform::Logger& driveLog() {
    static const auto* log = new platform::Logger("com.quillfen.tarrow", "drive");
    return *log;
}

void googleLogHook(const std::string& message) { driveLog().notice("google %{public}s", {message}); }
void oneDriveLogHook(const std::string& message) { driveLog().notice("onedrive %{public}s", {message}); }

void startNetWatch() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Kept for the life of the process.
        static auto* monitor = new platform::netpath::PathMonitor([](bool satisfied) {
            platform::MutexLock g(g_onlineLock);
            g_online = satisfied;
        });
        monitor->start();
    });
}

bool online() {
    startNetWatch();
    platform::MutexLock g(g_onlineLock);
    return g_online;
}

// ---- token closures ----

FileProviderExtension::TokenFn FileProviderExtension::accountToken(std::shared_ptr<TokenSource> source) {
    return [source = std::move(source)]() -> std::string {
        auto token = SharedGroup::readToken(source->key());
        if (token && token->expires > platform::clock().now() + kTokenMargin) return token->access;
        return source->renew(false);
    };
}

FileProviderExtension::RefusedFn FileProviderExtension::refreshToken(std::shared_ptr<TokenSource> source) {
    return [source = std::move(source)] {
        // The store reads the renewed token through its token closure; a
        // failed renewal shows there. Cancellation is no failure and goes on.
        try {
            (void)source->renew(true);
        } catch (const platform::Cancelled&) {
            throw;
        } catch (...) {
        }
    };
}

bool FileProviderExtension::usableAccountKey(std::string_view key) {
    return !key.empty() && key != "." && key != ".." && key.find_first_of(std::string_view("/\\:\0", 4)) == key.npos;
}

// ---- the runtime table ----

std::optional<std::vector<SharedGroup::Account>> FileProviderExtension::decodeAccounts(
    const std::optional<std::string>& bytes, const std::string& path) {
    if (!bytes) {
        if (platform::files::exists(path)) return std::nullopt;
        return std::vector<SharedGroup::Account>{};
    }
    auto doc = platform::json::parse(*bytes);
    if (!doc || !doc->is_array()) return std::nullopt;
    std::vector<SharedGroup::Account> list;
    for (const auto& element : *doc) {
        SharedGroup::Account account;
        if (!SharedGroup::decode(element, account)) return std::nullopt;
        list.push_back(std::move(account));
    }
    return list;
}

std::vector<FileProviderExtension::Runtime> FileProviderExtension::currentRuntimesLocked() const {
    std::vector<Runtime> out;
    out.reserve(runtimeOrder.size());
    for (const auto& key : runtimeOrder) out.push_back(runtimes.at(key));
    return out;
}

std::vector<FileProviderExtension::Runtime> FileProviderExtension::loadRuntimes() {
    // Read at every creation and enumeration, and nearly always unchanged:
    // then the table and the index's accounts are as they were made from it.
    const auto path = SharedGroup::file("accounts.json");
    auto unchanged = [&](const std::optional<std::string>& bytes) {
        platform::MutexLock g(runtimesLock);
        return bytes && bytes == accountsApplied ? std::optional(currentRuntimesLocked()) : std::nullopt;
    };
    if (auto same = unchanged(platform::files::readFile(path))) return std::move(*same);
    platform::UniqueLock applying(accountsApplyLock);
    // Read again under the lock: bytes read before it may be older than a
    // list another load has applied meanwhile, and must never replace it.
    const auto bytes = platform::files::readFile(path);
    if (auto same = unchanged(bytes)) return std::move(*same);
    {
        platform::MutexLock g(runtimesLock);
        accountsApplied.reset();
    }
    auto read = decodeAccounts(bytes, path);
    if (!read) {
        // A half-written or damaged list says nothing about which accounts
        // left: dropping them all would lose every cursor and keep mark.
        platform::MutexLock g(runtimesLock);
        return currentRuntimesLocked();
    }
    auto accounts = std::move(*read);
    std::stable_sort(accounts.begin(), accounts.end(),
                     [](const SharedGroup::Account& a, const SharedGroup::Account& b) { return a.order < b.order; });
    std::erase_if(accounts, [](const SharedGroup::Account& a) { return !a.root; });
    // A key listed twice keeps its first record, for the runtime table and
    // the index alike: a second record would read as the account's root
    // changing and take every item of the account out of the index.
    std::set<std::string> seen;
    std::erase_if(accounts,
                  [&](const SharedGroup::Account& a) { return !seen.insert(platform::text::nfc(a.key)).second; });

    std::vector<std::string> refusedNow;
    std::vector<Runtime> out;
    {
        platform::MutexLock g(runtimesLock);
        std::erase_if(accounts, [&](const SharedGroup::Account& a) REQUIRES(runtimesLock) {
            if (usableAccountKey(a.key)) return false;
            if (keysRefused.insert(a.key).second) refusedNow.push_back(a.key);
            return true;
        });
        std::map<std::string, Runtime> table;
        std::vector<std::string> order;
        for (const auto& account : accounts) {
            if (auto old = runtimes.find(account.key); old != runtimes.end()) {
                Runtime kept = old->second;
                kept.account = account;
                table.emplace(account.key, std::move(kept));
                order.push_back(account.key);
                continue;
            }
            auto source = TokenSource::forKey(account.key);
            auto store = storeBuilder ? storeBuilder(account, accountToken(source), refreshToken(source)) : nullptr;
            if (!store) continue;
            auto reader = std::make_shared<PieceReader>(store);
            table.emplace(account.key, Runtime{std::move(store), std::move(reader), account});
            order.push_back(account.key);
        }
        runtimes = std::move(table);
        runtimeOrder = std::move(order);
        out = currentRuntimesLocked();
    }
    for (const auto& key : refusedNow)
        driveLog().error("account key %{public}s cannot name files; account left out", {key});

    const bool changed = index.setAccounts(accounts);
    {
        platform::MutexLock g(runtimesLock);
        accountsApplied = bytes;
    }
    applying.unlock();
    if (changed) signalWorkingSet();
    return out;
}

FileProviderExtension::Runtime FileProviderExtension::runtime(const std::string& key) {
    {
        platform::MutexLock g(runtimesLock);
        if (auto it = runtimes.find(key); it != runtimes.end()) return it->second;
    }
    for (auto& r : loadRuntimes())
        if (r.account.key == key) return r;
    throw fp::Error(fp::notAuthenticated);
}

}  // namespace tarrow
