#include "session.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "drive_errors.hpp"
#include "backends/stores.hpp"
#include "extension/core/extension.hpp"
#include "leftovers.hpp"
#include "platform/json.hpp"
#include "shown_text.hpp"
#include "platform/files.hpp"
#include "platform/http/http.hpp"
#include "platform/notify.hpp"
#include "platform/text.hpp"
#include "shared/shared_group.hpp"

namespace tarrow::drive {

namespace fp = platform::fileprovider;

void LogKeeper::write(const platform::LogLine& line) {
    platform::MutexLock g(mutex_);
    lines_.push_back(line);
    if (echoErrors_ && line.level == platform::LogLevel::error) {
        std::fprintf(stderr, "! %s\n", shown(line.message).c_str());
        std::fflush(stderr);
    }
}

std::vector<platform::LogLine> LogKeeper::lines() {
    platform::MutexLock g(mutex_);
    return lines_;
}

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") out.push_back(std::move(part));
        start = end + 1;
    }
    return out;
}

namespace {

// Seconds a command waits for the change feed's first pass over the accounts.
constexpr double kFirstPassPatience = 2;

class Unheard : public platform::notify::Notifier {
public:
    void post(const std::string&) override {}
};

// Tests shorten every idle time-out of the run by this factor (0 < f <= 1),
// so a service that stopped answering costs them seconds, not minutes.
void scaleTimeoutsForTests() {
    const char* set = std::getenv("TARROW_TIMEOUT_SCALE");
    if (!set || !*set) return;
    char* end = nullptr;
    const double factor = std::strtod(set, &end);
    if (*end == '\0' && factor > 0 && factor <= 1) platform::http::setTimeoutScale(factor);
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The container the extension will read, checked before anything starts:
// an explicit folder must exist, and some account must be signed in.
std::vector<SharedGroup::Account> openContainer(const Globals& globals) {
    if (globals.container) {
        if (!isFolder(*globals.container)) throw DriveError(kNoAccount, "no container at " + *globals.container);
        SharedGroup::setContainerOverride(*globals.container);
    }
    const std::string list = SharedGroup::file("accounts.json");
    auto bytes = platform::files::readFile(list);
    if (!bytes)
        throw DriveError(kNoAccount, "no accounts: " + list +
                                         " is missing (see \"Connecting real accounts on Linux\" in the README)");
    // The extension reads a list that does not decode as a whole as empty;
    // a person is told that it is damaged, not that nobody signed in.
    auto parsed = platform::json::parse(*bytes);
    auto accounts = SharedGroup::decodeAccounts(*bytes);
    if (!parsed || !parsed->is_array() || (accounts.empty() && !parsed->empty()))
        throw DriveError(kNoAccount, list + " is damaged: it is not a list of accounts the extension can read");
    std::size_t usable = 0;
    for (const auto& a : accounts) usable += a.root.has_value();
    if (accounts.empty()) throw DriveError(kNoAccount, "no account in " + list);
    if (usable == 0) throw DriveError(kNoAccount, "no account in " + list + " has its top folder (\"root\") set");
    return accounts;
}

// One line for each account whose feed had not answered when the command
// went on without it.
void sayLate(const std::vector<std::string>& late, const std::vector<SharedGroup::Account>& accounts) {
    for (const auto& key : late) {
        std::string name = key;
        for (const auto& a : accounts)
            if (a.key == key) name += " (" + a.label + ")";
        std::fprintf(stderr, "tarrow-drive: account %s has not answered yet; what is shown of it may be out of date\n",
                     shown(name).c_str());
    }
    std::fflush(stderr);
}

std::string accountOf(const fp::ItemProperties& item) {
    if (!item.userInfo) return "";
    auto it = item.userInfo->find("account");
    if (it == item.userInfo->end()) return "";
    auto* s = std::get_if<std::string>(&it->second);
    return s ? *s : "";
}

}  // namespace

Session::Session(const Globals& globals, bool watching) {
    const auto accounts = openContainer(globals);
    scaleTimeoutsForTests();
    // Before the extension starts: its tasks write to the log at once.
    log_ = std::make_shared<LogKeeper>(watching);
    platform::setLogSink(log_);
    // Notifications are for the host application, which does not run here.
    platform::notify::setNotifier(std::make_shared<Unheard>());
    folder_ = makeRunFolder();
    fp::SystemOptions options;
    options.folder = folder_;
    options.enumerateAtStart = watching;
    system_ = std::make_unique<fp::System>(fp::Domain{globals.domain, "Tarrow"}, options,
                                           [this](const fp::Domain& d, std::shared_ptr<fp::Manager> m) {
                                               extension_ = startWithServices(d, std::move(m));
                                               return extension_;
                                           });
    // The extension follows the feed every 10 s and a command answers at once,
    // so the first pass comes first: changes made elsewhere show in its answer.
    // An account that has not answered soon is named, and the command goes on
    // with what is known of it.
    if (!watching) sayLate(extension_->waitForFeedPasses(1, kFirstPassPatience), accounts);
}

void Session::cancelFetches() {
    if (extension_) extension_->endBackground();
    system_->cancelFetches();
}

Session::~Session() {
    // Preview sweeps, address warming and fetch-ahead run on their own; they
    // must not outlive the log and notifier set up for this session, nor
    // hold up its end by waiting on a service that stopped answering.
    if (extension_) extension_->endBackground();
    system_.reset();
    if (extension_) {
        extension_->waitForWatcher();
        // Tasks that have answered their request may still hold the extension
        // for what follows it (prefetch planning, previews to sweep). Its
        // end writes the index's pending save, so it must come before the
        // process exits: the last holder here is this session.
        while (extension_.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        extension_.reset();
    }
    platform::setLogSink(nullptr);
    platform::notify::setNotifier(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    keepOnInterrupt(folder_);
}

std::optional<fp::ItemProperties> Session::child(const fp::ItemIdentifier& folder, const std::string& name) {
    auto items = system_->openFolder(folder);
    for (const auto& i : items)
        if (i.filename == name) return i;
    for (const auto& i : items)
        if (platform::text::canonicallyEqual(i.filename, name)) return i;
    return std::nullopt;
}

std::optional<fp::ItemProperties> Session::find(const std::string& path) {
    auto parts = splitPath(path);
    if (parts.empty()) return system_->lookup(fp::kRootContainerItemIdentifier);
    std::string last = parts.back();
    parts.pop_back();
    std::string sofar;
    fp::ItemIdentifier at = fp::kRootContainerItemIdentifier;
    for (const auto& part : parts) {
        sofar += "/" + part;
        auto next = child(at, part);
        if (!next) throw DriveError(kNotFound, "no such folder: " + sofar);
        if (!next->isFolder()) throw DriveError(kNotFound, sofar + " is not a folder");
        at = next->itemIdentifier;
    }
    return child(at, last);
}

fp::ItemProperties Session::resolve(const std::string& path) {
    auto found = find(path);
    if (!found) throw DriveError(kNotFound, "no such item: " + path);
    if (auto account = accountOf(*found); !account.empty()) involved_.push_back(account);
    return *found;
}

std::pair<fp::ItemProperties, std::string> Session::parentOf(const std::string& path) {
    auto parts = splitPath(path);
    if (parts.empty()) throw DriveError(kFailed, "the top of the location has no folder above it");
    std::string name = parts.back();
    parts.pop_back();
    std::string above;
    for (const auto& p : parts) above += "/" + p;
    auto folder = resolve(above.empty() ? "/" : above);
    if (!folder.isFolder()) throw DriveError(kNotFound, above + " is not a folder");
    return {folder, name};
}

std::string Session::pathOf(const fp::ItemIdentifier& identifier) {
    std::string path;
    fp::ItemIdentifier at = identifier;
    for (int depth = 0; depth < 256; ++depth) {
        if (at == fp::kRootContainerItemIdentifier) return path.empty() ? "/" : path;
        if (at == fp::kTrashContainerItemIdentifier) return "(bin)" + path;
        auto item = system_->replicaItem(at);
        if (!item) return "?" + path;
        path = "/" + item->filename + path;
        at = item->parentItemIdentifier;
    }
    return path;
}

}  // namespace tarrow::drive
