#include "commands.hpp"

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "demo_support.hpp"
#include "drive_errors.hpp"
#include "extension/changes/actions.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "shared/activity_feed.hpp"
#include "shared/shared_group.hpp"
#include "transfer_progress.hpp"

namespace tarrow::drive {

namespace fp = platform::fileprovider;

namespace {

constexpr std::int64_t kGetPiece = 4 * 1024 * 1024;
constexpr const char* kActionPrefix = "com.quillfen.tarrow.action.";

using Args = std::vector<std::string>;

std::string info(const fp::ItemProperties& item, const std::string& key) {
    if (!item.userInfo) return "";
    auto it = item.userInfo->find(key);
    if (it == item.userInfo->end()) return "";
    if (auto* s = std::get_if<std::string>(&it->second)) return *s;
    return std::to_string(std::get<std::int64_t>(it->second));
}

std::string accountLabel(const std::string& key) {
    auto bytes = platform::files::readFile(SharedGroup::file("accounts.json"));
    for (const auto& a : SharedGroup::decodeAccounts(bytes.value_or("")))
        if (a.key == key) return a.label;
    return "";
}

std::string dateText(std::optional<platform::Date> date) {
    if (!date) return "-";
    std::time_t t = static_cast<std::time_t>(platform::unixFromDate(*date));
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
    return buf;
}

std::string itemLine(const fp::ItemProperties& item) {
    char buf[64];
    std::string size = item.isFolder() ? "-" : humanBytes(item.documentSize.value_or(0));
    std::snprintf(buf, sizeof buf, "%10s  %-10s %-4s ", size.c_str(), info(item, "account").c_str(),
                  info(item, "kept") == "1" ? "kept" : "");
    return buf + item.filename + (item.isFolder() ? "/" : "");
}

void needArgs(const Args& args, std::size_t least, std::size_t most, const char* usage) {
    if (args.size() < least || args.size() > most) throw DriveError(kUsage, std::string("usage: tarrow-drive ") + usage);
}

std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// ---- reading ----

int ls(Session& s, const Args& args) {
    needArgs(args, 0, 1, "ls [PATH]");
    const std::string path = args.empty() ? "/" : args[0];
    auto item = s.resolve(path);
    if (!item.isFolder()) {
        std::printf("%s\n", itemLine(item).c_str());
        return kOk;
    }
    auto items = s.system().openFolder(item.itemIdentifier);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.filename < b.filename; });
    for (const auto& i : items) std::printf("%s\n", itemLine(i).c_str());
    return kOk;
}

int stat(Session& s, const Args& args) {
    needArgs(args, 1, 1, "stat PATH");
    auto item = s.resolve(args[0]);
    auto account = info(item, "account");
    std::printf("path       %s\n", s.pathOf(item.itemIdentifier).c_str());
    std::printf("identifier %s\n", item.itemIdentifier.c_str());
    std::printf("kind       %s\n", item.isFolder() ? "folder" : item.contentType.value_or("file").c_str());
    if (!item.isFolder())
        std::printf("size       %s (%" PRId64 " bytes)\n", humanBytes(item.documentSize.value_or(0)).c_str(),
                    item.documentSize.value_or(0));
    std::printf("modified   %s\n", dateText(item.contentModificationDate).c_str());
    std::printf("created    %s\n", dateText(item.creationDate).c_str());
    if (!account.empty()) {
        auto label = accountLabel(account);
        std::printf("account    %s%s\n", account.c_str(), label.empty() ? "" : (" (" + label + ")").c_str());
        std::printf("service    %s\n", info(item, "service").c_str());
        std::printf("kept       %s\n", info(item, "kept") == "1" ? "yes" : "no");
    }
    return kOk;
}

fp::ItemProperties fileAt(Session& s, const std::string& path) {
    auto item = s.resolve(path);
    if (item.isFolder()) throw DriveError(kFailed, path + " is a folder");
    return item;
}

int cat(Session& s, const Args& args) {
    needArgs(args, 1, 1, "cat PATH");
    auto item = fileAt(s, args[0]);
    auto bytes = s.system().readFile(item.itemIdentifier);
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
        throw DriveError(kFailed, "cannot write to standard output");
    return kOk;
}

// Piece after piece, as an application reading the file through would.
int get(Session& s, const Args& args) {
    needArgs(args, 2, 2, "get PATH DEST");
    auto item = fileAt(s, args[0]);
    std::string dest = args[1];
    if (std::filesystem::is_directory(dest)) dest += "/" + item.filename;
    const std::int64_t size = item.documentSize.value_or(0);
    const std::string partial = dest + ".part";
    std::FILE* out = std::fopen(partial.c_str(), "wb");
    if (!out) throw DriveError(kFailed, "cannot write " + partial);
    try {
        TransferProgress progress("get " + item.filename, size);
        for (std::int64_t at = 0; at < size;) {
            auto bytes = s.system().readRange(item.itemIdentifier, at, std::min(kGetPiece, size - at));
            if (bytes.empty()) throw DriveError(kFailed, "the file ended early at byte " + std::to_string(at));
            if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size())
                throw DriveError(kFailed, "cannot write " + partial);
            at += static_cast<std::int64_t>(bytes.size());
            progress.update(at);
        }
        if (std::fclose(out) != 0) {
            out = nullptr;
            throw DriveError(kFailed, "cannot write " + partial);
        }
        out = nullptr;
        std::filesystem::rename(partial, dest);
    } catch (...) {
        if (out) std::fclose(out);
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        throw;
    }
    std::printf("%s: %s\n", dest.c_str(), humanBytes(size).c_str());
    return kOk;
}

// ---- changing ----

// Shows an upload's progress from the activity events the extension
// publishes for it, as the host application does.
class UploadWatch {
public:
    UploadWatch(std::string name, std::int64_t size)
        : progress_("put " + name, size), name_(std::move(name)), size_(size),
          since_(platform::clock().now() - 1), thread_([this] { run(); }) {}
    ~UploadWatch() {
        stop_ = true;
        thread_.join();
        look();  // the last event, written as the upload ended
    }

private:
    void run() {
        while (!stop_) {
            look();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    void look() {
        for (const auto& e : ActivityFeed::load())
            if (e.kind == "upload" && e.name == name_ && e.at >= since_)
                progress_.update(static_cast<std::int64_t>(e.progress * static_cast<double>(size_)));
    }
    TransferProgress progress_;
    std::string name_;
    std::int64_t size_;
    platform::Date since_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Where a new item at PATH goes: into PATH when it is a folder, else PATH's
// folder under PATH's last name, which must be free.
std::pair<fp::ItemProperties, std::string> destination(Session& s, const std::string& path,
                                                       const std::string& defaultName) {
    auto there = s.find(path);
    if (there && there->isFolder() && !defaultName.empty()) return {*there, defaultName};
    if (there) throw DriveError(kFailed, path + " is there already");
    return s.parentOf(path);
}

std::string landed(const fp::ItemProperties& item) {
    auto account = info(item, "account");
    auto label = accountLabel(account);
    return "in account " + account + (label.empty() ? "" : " (" + label + ")");
}

int put(Session& s, const Args& args) {
    needArgs(args, 2, 2, "put SRC PATH");
    const std::string& src = args[0];
    std::error_code ec;
    if (!std::filesystem::is_regular_file(src, ec)) throw DriveError(kNotFound, "no such file: " + src);
    auto [folder, name] = destination(s, args[1], baseName(src));
    auto size = static_cast<std::int64_t>(std::filesystem::file_size(src, ec));
    fp::ItemProperties made;
    {
        UploadWatch progress(name, size);
        made = s.system().createFile(folder.itemIdentifier, name, src);
    }
    std::printf("%s: %s %s\n", s.pathOf(made.itemIdentifier).c_str(), humanBytes(size).c_str(), landed(made).c_str());
    return kOk;
}

int mkdir(Session& s, const Args& args) {
    needArgs(args, 1, 1, "mkdir PATH");
    auto [folder, name] = destination(s, args[0], "");
    auto made = s.system().createFolder(folder.itemIdentifier, name);
    std::printf("%s/ %s\n", s.pathOf(made.itemIdentifier).c_str(), landed(made).c_str());
    return kOk;
}

int mv(Session& s, const Args& args) {
    needArgs(args, 2, 2, "mv SRC DEST");
    auto item = s.resolve(args[0]);
    if (item.itemIdentifier == fp::kRootContainerItemIdentifier) throw DriveError(kFailed, "the top cannot move");
    auto [folder, name] = destination(s, args[1], item.filename);
    fp::ItemProperties wanted = item;
    fp::ItemFields fields = 0;
    if (name != item.filename) {
        wanted.filename = name;
        fields |= fp::fields::filename;
    }
    if (folder.itemIdentifier != item.parentItemIdentifier) {
        wanted.parentItemIdentifier = folder.itemIdentifier;
        fields |= fp::fields::parentItemIdentifier;
    }
    if (fields == 0) {
        std::printf("%s: already there\n", args[0].c_str());
        return kOk;
    }
    auto moved = s.system().modify(item.itemIdentifier, wanted, fields);
    const auto& now = moved ? moved->itemIdentifier : item.itemIdentifier;
    std::printf("%s -> %s\n", args[0].c_str(), s.pathOf(now).c_str());
    return kOk;
}

int rm(Session& s, const Args& args) {
    needArgs(args, 1, 1, "rm PATH");
    auto item = s.resolve(args[0]);
    if (item.itemIdentifier == fp::kRootContainerItemIdentifier) throw DriveError(kFailed, "the top cannot go");
    s.system().remove(item.itemIdentifier);
    for (const auto& d : SharedGroup::loadDeleted(platform::clock().now()))
        if (d.id == item.itemIdentifier) {
            std::printf("%s: in Recently Deleted as %s\n", args[0].c_str(), d.id.c_str());
            return kOk;
        }
    std::printf("%s: removed\n", args[0].c_str());
    return kOk;
}

// Recently Deleted paths are written from the top without the leading "/".
std::string shownPath(const std::string& path) { return path.rfind('/', 0) == 0 ? path : "/" + path; }

int trash(Session& s, const Args& args) {
    needArgs(args, 0, 0, "trash");
    auto bin = s.system().openFolder(fp::kTrashContainerItemIdentifier);
    std::printf("bin: %s\n", count(bin.size(), "item").c_str());
    for (const auto& i : bin) std::printf("  %s  %s\n", itemLine(i).c_str(), i.itemIdentifier.c_str());
    auto deleted = SharedGroup::loadDeleted(platform::clock().now());
    std::printf("Recently Deleted: %s\n", count(deleted.size(), "item").c_str());
    for (const auto& d : deleted) {
        const std::string path = shownPath(d.path);
        std::string accounts;
        for (const auto& p : d.parts) accounts += (accounts.empty() ? "" : ",") + p.account;
        std::printf("  %-24s %s%s  %s  %s  %s\n", d.id.c_str(), path.c_str(), d.isFolder ? "/" : "",
                    d.isFolder ? "-" : humanBytes(d.size).c_str(), dateText(d.at).c_str(), accounts.c_str());
    }
    return kOk;
}

// The host application's part: a restore request, then the change
// enumeration during which the extension carries it out.
int restore(Session& s, const Args& args) {
    needArgs(args, 1, 1, "restore ID");
    const std::string& id = args[0];
    auto recordOf = [&]() -> std::optional<SharedGroup::Deleted> {
        for (auto& d : SharedGroup::loadDeleted(platform::clock().now()))
            if (d.id == id) return d;
        return std::nullopt;
    };
    auto record = recordOf();
    if (!record) throw DriveError(kNotFound, "no Recently Deleted item " + id + " (see tarrow-drive trash)");
    s.system().syncWorkingSet();  // an anchor first, so the next one is a change enumeration
    SharedGroup::appendRequest({id}, SharedGroup::file(SharedGroup::kRestoreRequest));
    s.system().syncWorkingSet();
    if (!recordOf()) {
        std::printf("%s: restored to %s\n", id.c_str(), shownPath(record->path).c_str());
        return kOk;
    }
    for (const auto& l : s.log().lines())
        if (l.message.rfind("restore failed: ", 0) == 0) throw DriveError(kFailed, l.message);
    throw DriveError(kFailed, "the extension did not restore it");
}

int act(Session& s, const std::string& action, const Args& paths, const char* usage) {
    needArgs(paths, 1, SIZE_MAX, usage);
    std::vector<fp::ItemIdentifier> ids;
    for (const auto& p : paths) ids.push_back(s.resolve(p).itemIdentifier);
    const std::string openRequest = SharedGroup::file(SharedGroup::kOpenRequest);
    std::error_code ignored;
    std::filesystem::remove(openRequest, ignored);
    try {
        s.system().performAction(action, ids);
    } catch (const fp::Error& e) {
        if (e.domain() == fp::kCocoaErrorDomain && e.code() == fp::featureUnsupported)
            throw DriveError(kFailed, "the extension has no action " + action);
        throw;
    }
    if (action == actions::kKeep || action == actions::kStopKeeping) {
        const char* done = action == actions::kKeep ? "kept on this computer" : "no longer kept";
        for (const auto& p : paths) std::printf("%s: %s\n", p.c_str(), done);
    } else if (auto address = platform::files::readFile(openRequest)) {
        // The host application opens it; the driver shows it and takes the request.
        std::printf("asked the app to open %s\n", address->c_str());
        std::filesystem::remove(openRequest, ignored);
    } else if (action == actions::kShowGoogle || action == actions::kShowOneDrive) {
        // The host takes only https addresses.
        std::printf("the service gave no web address the app would open\n");
    } else if (action == actions::kReturnOriginal) {
        std::printf("asked the app to return %s\n", count(ids.size(), "item").c_str());
    } else {
        std::printf("%s: done\n", action.c_str());
    }
    return kOk;
}

int keep(Session& s, const Args& args) { return act(s, actions::kKeep, args, "keep PATH..."); }
int unkeep(Session& s, const Args& args) { return act(s, actions::kStopKeeping, args, "unkeep PATH..."); }
int action(Session& s, const Args& args) {
    needArgs(args, 2, SIZE_MAX, "action NAME PATH...");
    const std::string name = args[0].find('.') == std::string::npos ? kActionPrefix + args[0] : args[0];
    return act(s, name, Args(args.begin() + 1, args.end()), "action NAME PATH...");
}

const std::map<std::string, std::function<int(Session&, const Args&)>>& table() {
    static const std::map<std::string, std::function<int(Session&, const Args&)>> t = {
        {"ls", ls},         {"stat", stat},   {"cat", cat},      {"get", get},   {"put", put},
        {"mkdir", mkdir},   {"mv", mv},       {"rm", rm},        {"trash", trash}, {"restore", restore},
        {"keep", keep},     {"unkeep", unkeep}, {"action", action},
    };
    return t;
}

}  // namespace

bool isCommand(const std::string& command) { return table().count(command) > 0 || command == "watch"; }

int runCommand(const Globals& globals, const std::string& command, const std::vector<std::string>& args) {
    std::string subject = command;
    for (const auto& a : args) subject += " " + a;
    try {
        if (command == "watch") {
            needArgs(args, 0, 0, "watch");
            return watch(globals);
        }
        Session session(globals);
        return table().at(command)(session, args);
    } catch (...) {
        auto e = explain(std::current_exception());
        if (e.exit == kUsage) std::fprintf(stderr, "%s\n", e.what());
        else std::fprintf(stderr, "tarrow-drive %s: %s\n", subject.c_str(), e.what());
        return e.exit;
    }
}

}  // namespace tarrow::drive
