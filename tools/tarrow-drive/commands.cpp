/*
 * Runs one tarrow-drive command against a file provider session and prints its result. runCommand
 * expects a name that isCommand accepts; runExplained finds its row in table() and calls the
 * function there with a new Session, except for watch, which runs without one here. Those
 * functions resolve paths to item identifiers, work through s.system(), and either return kOk or
 * throw. What is thrown becomes one message on standard error and an exit code. Recently Deleted,
 * open and restore requests and upload activity pass through shared files instead, so clearing,
 * writing and rereading them must keep their order.
 */
#include "commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "demo_support.hpp"
#include "drive_errors.hpp"
#include "extension/changes/actions.hpp"
#include "leftovers.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "shared/activity_feed.hpp"
#include "shared/shared_group.hpp"
#include "shown_text.hpp"
#include "transfer_progress.hpp"

namespace tarrow::drive {

namespace fp = platform::fileprovider;

namespace {

// The most that get asks for in one readRange call, and so the bound on what it holds in memory at
// a time.
constexpr std::int64_t kGetPiece = 4 * 1024 * 1024;
constexpr const char* kActionPrefix = "com.quillfen.tarrow.action.";

using Args = std::vector<std::string>;

// Reads one userInfo value as text. A missing dictionary or key gives an empty string, and an
// integer becomes decimal text, so a kept mark stored as the number 1 or as the string "1" passes
// the same == "1" test in itemLine and stat.
std::string info(const fp::ItemProperties& item, const std::string& key) {
    if (!item.userInfo) return "";
    auto it = item.userInfo->find(key);
    if (it == item.userInfo->end()) return "";
    if (auto* s = std::get_if<std::string>(&it->second)) return *s;
    return std::to_string(std::get<std::int64_t>(it->second));
}

// Reads and decodes the account list afresh on each call. A key that is not listed gives an empty
// label, and the callers then leave out the parentheses.
std::string accountLabel(const std::string& key) {
    auto bytes = platform::files::readFile(SharedGroup::file("accounts.json"));
    for (const auto& a : SharedGroup::decodeAccounts(bytes.value_or("")))
        if (a.key == key) return a.label;
    return "";
}

// Every line the driver prints goes through here: names come from services
// and shared files, and reach the terminal only escaped.
void say(const std::string& line) { std::printf("%s\n", shown(line).c_str()); }

// Reads errno at the moment of the call, so it must come before any other call that could
// overwrite it.
std::string errnoText() { return std::strerror(errno); }

// Formats in UTC whatever the local time zone, so output does not vary between machines. Unix time
// 0 prints as "1970-01-01 00:00 UTC", and a missing date as "-".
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
    // The buffer holds just the fixed columns. snprintf cuts an overlong account to fit it, while
    // the filename is appended to a std::string below and keeps its full length.
    char buf[64];
    std::string size = item.isFolder() ? "-" : humanBytes(item.documentSize.value_or(0));
    std::snprintf(buf, sizeof buf, "%10s  %-10s %-4s ", size.c_str(), info(item, "account").c_str(),
                  info(item, "kept") == "1" ? "kept" : "");
    return buf + item.filename + (item.isFolder() ? "/" : "");
}

// Both bounds are inclusive. The kUsage code also selects the output form: runExplained prints
// such a message bare, without the command in front.
void needArgs(const Args& args, std::size_t least, std::size_t most, const char* usage) {
    if (args.size() < least || args.size() > most) throw DriveError(kUsage, std::string("usage: tarrow-drive ") + usage);
}

std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// ---- reading ----

int ls(Session& s, const Args& args) {
    needArgs(args, 0, 1, "ls [PATH]");
    const std::string path = args.empty() ? "/" : args[0];
    auto item = s.resolve(path);
    // A path to a file is shown as a single line, since openFolder applies to containers.
    if (!item.isFolder()) {
        say(itemLine(item));
        return kOk;
    }
    auto items = s.system().openFolder(item.itemIdentifier);
    // Plain byte order, independent of locale: "B" sorts before "a".
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.filename < b.filename; });
    for (const auto& i : items) say(itemLine(i));
    return kOk;
}

int stat(Session& s, const Args& args) {
    needArgs(args, 1, 1, "stat PATH");
    auto item = s.resolve(args[0]);
    auto account = info(item, "account");
    say("path       " + s.pathOf(item.itemIdentifier));
    say("identifier " + item.itemIdentifier);
    say("kind       " + (item.isFolder() ? std::string("folder") : item.contentType.value_or("file")));
    if (!item.isFolder()) {
        const auto size = item.documentSize.value_or(0);
        say("size       " + humanBytes(size) + " (" + std::to_string(size) + " bytes)");
    }
    say("modified   " + dateText(item.contentModificationDate));
    say("created    " + dateText(item.creationDate));
    // Items that carry no account entry in userInfo end their listing here, without the service
    // and kept lines, which would have nothing to show.
    if (!account.empty()) {
        auto label = accountLabel(account);
        say("account    " + account + (label.empty() ? "" : " (" + label + ")"));
        say("service    " + info(item, "service"));
        say("kept       " + std::string(info(item, "kept") == "1" ? "yes" : "no"));
    }
    return kOk;
}

// The shared entry check of cat and get: resolves the path and refuses folders, so both can go on
// to read content.
fp::ItemProperties fileAt(Session& s, const std::string& path) {
    auto item = s.resolve(path);
    if (item.isFolder()) throw DriveError(kFailed, path + " is a folder");
    return item;
}

// The system's whole copy, streamed a slice at a time: memory stays bounded
// whatever the file's size.
int cat(Session& s, const Args& args) {
    needArgs(args, 1, 1, "cat PATH");
    auto item = fileAt(s, args[0]);
    const std::string copy = s.system().materialize(item.itemIdentifier);
    const platform::UniqueFd in(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) throw DriveError(kFailed, "cannot read the system's copy " + copy + ": " + errnoText());
    std::string buf(1 << 20, '\0');
    for (;;) {
        // A signal can interrupt the read before any byte arrives; that is retried and not taken
        // as a failure. Zero bytes means the end of the copy.
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw DriveError(kFailed, "cannot read the system's copy " + copy + ": " + errnoText());
        if (n == 0) break;
        // File content goes out byte for byte and does not pass through say(), whose escaping
        // would alter it.
        if (std::fwrite(buf.data(), 1, static_cast<std::size_t>(n), stdout) != static_cast<std::size_t>(n))
            throw DriveError(kFailed, "cannot write to standard output: " + errnoText());
    }
    // Buffered output may fail to be written only now, for example on a full disk. Without this
    // check the command would return kOk for output that was cut short.
    if (std::fflush(stdout) != 0) throw DriveError(kFailed, "cannot write to standard output: " + errnoText());
    return kOk;
}

// The mode a new file gets from this process's umask, as open(2) would give it.
mode_t newFileMode() {
    // Reading the mask from /proc leaves it unchanged, whereas umask(2) can report it only by
    // setting another. A umask of 022 gives 0666 & ~022 = 0644, and 077 gives 0600. Where there is
    // no Umask line, 0644 is used.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
    return 0644;
}

// Piece after piece, as an application reading the file through would. The
// pieces go to a new file beside DEST, which then replaces DEST whole.
int get(Session& s, const Args& args) {
    namespace fs = std::filesystem;
    needArgs(args, 2, 2, "get PATH DEST");
    auto item = fileAt(s, args[0]);
    fs::path dest = args[1];
    std::error_code ec;
    // is_directory follows symbolic links, so a link to a folder counts as a folder and the file
    // goes inside it under the item's own name.
    if (fs::is_directory(dest, ec)) {
        // The item's name is about to become one path component. A name such as ".." or "a/b"
        // would lead to a different place than a file directly in DEST.
        if (item.filename.empty() || item.filename == "." || item.filename == ".." ||
            item.filename.find('/') != std::string::npos)
            throw DriveError(kFailed, "the name " + item.filename + " cannot name a local file; give DEST as a file");
        dest /= item.filename;  // no doubled "/" when DEST ends with one
    }
    const std::string target = dest.string();
    // Looks at the entry itself without following a link, because rename below replaces a link and
    // not what it points to. Done after the name is appended, so a folder already sitting at
    // DEST/name is refused too.
    const auto there = fs::symlink_status(dest, ec);
    if (fs::is_directory(there)) throw DriveError(kFailed, target + " is a folder");
    // Must be known before the rename, after which something exists at the target in every case.
    // It affects just the closing message.
    const bool replacing = fs::exists(there);
    const std::int64_t size = item.documentSize.value_or(0);

    std::string partial;
    platform::UniqueFd out = makePartFile(target, partial);
    try {
        ::fchmod(out.get(), newFileMode());
        TransferProgress progress("get " + item.filename, size);
        // Asks for at most kGetPiece and never past the end: a 10 MiB file is requested as 4, 4
        // and 2 MiB. The offset moves by what actually arrived, so a short piece is followed by a
        // request for the rest. A size of zero skips the loop and yields an empty file.
        for (std::int64_t at = 0; at < size;) {
            auto bytes = s.system().readRange(item.itemIdentifier, at, std::min(kGetPiece, size - at));
            // An empty piece would leave the offset where it is and the loop would never end.
            if (bytes.empty()) throw DriveError(kFailed, "the file ended early at byte " + std::to_string(at));
            if (!platform::files::writeAll(out.get(), bytes))
                throw DriveError(kFailed, "cannot write " + target + ": " + errnoText());
            at += static_cast<std::int64_t>(bytes.size());
            progress.update(at);
        }
        // release() gives up the descriptor so that it is not closed a second time by its owner.
        // The result is checked before the rename because some file systems report a failed write
        // only at close, and the old DEST must survive that.
        if (::close(out.release()) != 0) throw DriveError(kFailed, "cannot write " + target + ": " + errnoText());
        if (::rename(partial.c_str(), target.c_str()) != 0)
            throw DriveError(kFailed, "cannot write " + target + ": " + errnoText());
        // Both ways out call this after the partial name is gone, through the rename above or the
        // unlink in the handler.
        keepOnInterrupt(partial);
    } catch (...) {
        // Closes the file if the failure came before the close above; after release() there is
        // nothing left to close.
        out.reset();
        ::unlink(partial.c_str());
        keepOnInterrupt(partial);
        throw;
    }
    say(target + ": " + humanBytes(size) + (replacing ? " (replaced the file that was there)" : ""));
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
    // The order matters: the flag ends the loop, join waits for the thread, which may still be in
    // its 100 ms sleep, and only then does this thread call look(). That way progress_ is never
    // updated by two threads at once.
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
    // Events are matched by name and time alone. Each matching one is applied in feed order, so
    // the last one decides what is shown. Progress is a fraction: 0.5 of a 2000-byte upload
    // updates the display to 1000.
    void look() {
        for (const auto& e : ActivityFeed::load())
            if (e.kind == "upload" && e.name == name_ && e.at >= since_)
                progress_.update(static_cast<std::int64_t>(e.progress * static_cast<double>(size_)));
    }
    // Declared before name_ because members are initialized in this order: the constructor builds
    // the progress title from name before moving name into name_.
    TransferProgress progress_;
    std::string name_;
    std::int64_t size_;
    // Set slightly before the watch begins, so an event stamped right at the start still counts
    // while those of an earlier upload with the same name are passed over.
    platform::Date since_;
    // Written by the destructor and read by the worker thread, hence atomic.
    std::atomic<bool> stop_{false};
    // Declared last so that it is constructed last. The thread starts running at once and uses all
    // the members above.
    std::thread thread_;
};

// Where a new item at PATH goes: into PATH when it is a folder, else PATH's
// folder under PATH's last name, which must be free.
std::pair<fp::ItemProperties, std::string> destination(Session& s, const std::string& path,
                                                       const std::string& defaultName) {
    // With the default name "a.txt", an existing folder /Docs gives (/Docs, "a.txt"), while a free
    // path /Docs/b.txt is left to parentOf. An existing file is refused, and so is an existing
    // folder when no default name is given, which is how mkdir rejects a folder that is already
    // there.
    auto there = s.find(path);
    if (there && there->isFolder() && !defaultName.empty()) return {*there, defaultName};
    if (there) throw DriveError(kFailed, path + " is there already");
    return s.parentOf(path);
}

// The closing part of the put and mkdir messages, taken from the item the system returned, since
// the account is not known until the item has been made.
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
        // The inner scope ends the watch before the result is printed: its destructor joins the
        // thread and shows the last event, so progress output cannot land after the final line. If
        // createFile throws, the thread is joined in the same way.
        UploadWatch progress(name, size);
        made = s.system().createFile(folder.itemIdentifier, name, src);
    }
    say(s.pathOf(made.itemIdentifier) + ": " + humanBytes(size) + " " + landed(made));
    return kOk;
}

int mkdir(Session& s, const Args& args) {
    needArgs(args, 1, 1, "mkdir PATH");
    auto [folder, name] = destination(s, args[0], "");
    auto made = s.system().createFolder(folder.itemIdentifier, name);
    say(s.pathOf(made.itemIdentifier) + "/ " + landed(made));
    return kOk;
}

int mv(Session& s, const Args& args) {
    needArgs(args, 2, 2, "mv SRC DEST");
    auto item = s.resolve(args[0]);
    if (item.itemIdentifier == fp::kRootContainerItemIdentifier) throw DriveError(kFailed, "the top cannot move");
    // The current filename is the default, so moving into an existing folder keeps the name.
    auto [folder, name] = destination(s, args[1], item.filename);
    fp::ItemProperties wanted = item;
    // Collects just the properties that differ. Moving /a/x to /b sets the parent field alone,
    // moving it to /a/y sets the filename alone, and moving it to /a sets neither and ends at the
    // check below without calling modify.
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
        say(args[0] + ": already there");
        return kOk;
    }
    auto moved = s.system().modify(item.itemIdentifier, wanted, fields);
    // The returned item may carry a different identifier, so the new path is looked up by that one
    // when there is one.
    const auto& now = moved ? moved->itemIdentifier : item.itemIdentifier;
    say(args[0] + " -> " + s.pathOf(now));
    return kOk;
}

int rm(Session& s, const Args& args) {
    needArgs(args, 1, 1, "rm PATH");
    auto item = s.resolve(args[0]);
    if (item.itemIdentifier == fp::kRootContainerItemIdentifier) throw DriveError(kFailed, "the top cannot go");
    s.system().remove(item.itemIdentifier);
    // Read after the removal, so the list can already hold the new entry. Its identifier is what
    // restore takes as its argument; when no entry matches, the message promises no way back.
    for (const auto& d : SharedGroup::loadDeleted(platform::clock().now()))
        if (d.id == item.itemIdentifier) {
            say(args[0] + ": in Recently Deleted as " + d.id);
            return kOk;
        }
    say(args[0] + ": removed");
    return kOk;
}

// Recently Deleted paths are written from the top without the leading "/".
std::string shownPath(const std::string& path) { return path.rfind('/', 0) == 0 ? path : "/" + path; }

// What `rm` deleted waits in its account's bin and is listed in Recently
// Deleted; the system's own bin holds only what was moved into it, so it is
// shown when it holds anything.
int trash(Session& s, const Args& args) {
    needArgs(args, 0, 0, "trash");
    auto bin = s.system().openFolder(fp::kTrashContainerItemIdentifier);
    if (!bin.empty()) {
        say("the system's bin: " + count(bin.size(), "item"));
        for (const auto& i : bin) say("  " + itemLine(i) + "  " + i.itemIdentifier);
    }
    // Entries are loaded against the current time, as in rm and restore, so the three commands
    // consult the list in the same way.
    auto deleted = SharedGroup::loadDeleted(platform::clock().now());
    say("Recently Deleted: " + count(deleted.size(), "item"));
    for (const auto& d : deleted) {
        const std::string path = shownPath(d.path);
        std::string accounts;
        // Joins the accounts of the entry's parts with commas: parts in a and b print as "a,b".
        for (const auto& p : d.parts) accounts += (accounts.empty() ? "" : ",") + p.account;
        std::string id = d.id;
        // Pads short identifiers to 24 characters to line up the paths. Longer ones stay whole,
        // because the user has to be able to copy them into restore.
        if (id.size() < 24) id.resize(24, ' ');
        say("  " + id + " " + path + (d.isFolder ? "/" : "") + "  " +
            (d.isFolder ? "-" : humanBytes(d.size)) + "  " + dateText(d.at) + "  " + accounts);
    }
    return kOk;
}

// The host application's part: a restore request, then the change
// enumeration during which the extension carries it out.
int restore(Session& s, const Args& args) {
    needArgs(args, 1, 1, "restore ID");
    const std::string& id = args[0];
    // Loads the list anew on each call. The first call proves that the record exists, and the
    // second, after the sync, shows whether the extension took it off the list.
    auto recordOf = [&]() -> std::optional<SharedGroup::Deleted> {
        for (auto& d : SharedGroup::loadDeleted(platform::clock().now()))
            if (d.id == id) return d;
        return std::nullopt;
    };
    auto record = recordOf();
    if (!record) throw DriveError(kNotFound, "no Recently Deleted item " + id + " (see tarrow-drive trash)");
    s.system().syncWorkingSet();  // an anchor first, so the next one is a change enumeration
    // The request has to be written before the second sync, which is the enumeration that picks it
    // up.
    SharedGroup::appendRequest({id}, SharedGroup::file(SharedGroup::kRestoreRequest));
    s.system().syncWorkingSet();
    // Success is judged by the record having left the list. The path printed comes from the copy
    // taken earlier, as the list no longer has it.
    if (!recordOf()) {
        say(id + ": restored to " + shownPath(record->path));
        return kOk;
    }
    // The first matching log line gives the extension's own reason; without one, the general
    // message below is used.
    for (const auto& l : s.log().lines())
        if (l.message.rfind("restore failed: ", 0) == 0) throw DriveError(kFailed, l.message);
    throw DriveError(kFailed, "the extension did not restore it");
}

int act(Session& s, const std::string& action, const Args& paths, const char* usage) {
    needArgs(paths, 1, SIZE_MAX, usage);
    std::vector<fp::ItemIdentifier> ids;
    // Every path is resolved before the action starts, so one that fails to resolve stops the
    // command before anything is changed.
    for (const auto& p : paths) ids.push_back(s.resolve(p).itemIdentifier);
    const std::string openRequest = SharedGroup::file(SharedGroup::kOpenRequest);
    std::error_code ignored;
    // Clears a request left from before, so that one found after the action can be attributed to
    // it. A file that does not exist is no error here.
    std::filesystem::remove(openRequest, ignored);
    try {
        s.system().performAction(action, ids);
    } catch (const fp::Error& e) {
        // This one error becomes a plain message naming the action. Others are rethrown unchanged
        // for runExplained to explain.
        if (e.domain() == fp::kCocoaErrorDomain && e.code() == fp::featureUnsupported)
            throw DriveError(kFailed, "the extension has no action " + action);
        throw;
    }
    // The branch order matters: a keep action is reported per path without looking for an open
    // request, and the messages for the show actions apply only when no request was written.
    if (action == actions::kKeep || action == actions::kStopKeeping) {
        // The mark is the location's; the copies this run fetched end with it.
        const char* done = action == actions::kKeep
                               ? "marked to keep on this computer (a driver run keeps no copy once it ends: "
                                 "use get for one)"
                               : "no longer marked to keep";
        for (const auto& p : paths) say(p + ": " + done);
    } else if (auto address = platform::files::readFile(openRequest)) {
        // The host application opens it; the driver shows it and takes the request.
        say("asked the app to open " + *address);
        std::filesystem::remove(openRequest, ignored);
    } else if (action == actions::kShowGoogle || action == actions::kShowOneDrive) {
        // The host takes only https addresses.
        say("the service gave no web address the app would open");
    } else if (action == actions::kReturnOriginal) {
        say("asked the app to return " + count(ids.size(), "item"));
    } else {
        say(action + ": done");
    }
    return kOk;
}

int keep(Session& s, const Args& args) { return act(s, actions::kKeep, args, "keep PATH..."); }
int unkeep(Session& s, const Args& args) { return act(s, actions::kStopKeeping, args, "unkeep PATH..."); }
int action(Session& s, const Args& args) {
    needArgs(args, 2, SIZE_MAX, "action NAME PATH...");
    // A name without a dot is a short one and gets kActionPrefix in front, so "keep" becomes the
    // prefix followed by "keep". A name with a dot is taken as a full identifier and passed on
    // unchanged.
    const std::string name = args[0].find('.') == std::string::npos ? kActionPrefix + args[0] : args[0];
    return act(s, name, Args(args.begin() + 1, args.end()), "action NAME PATH...");
}

// Every command the usage text lists, in its order. Those without `run` are
// not run on a session: watch runs here without one, demo, help and
// --version in main.
struct Command {
    std::string_view name;
    std::string_view synopsis;  // the arguments
    std::string_view help;      // a line break continues under the first line
    int (*run)(Session&, const Args&);
};

// Built once on first use and never changed, so the pointers that commandNamed returns into it
// stay valid. Lookup, dispatch and usage text all read it, so a new command needs just one row.
const std::vector<Command>& table() {
    static const std::vector<Command> t = {
        {"ls", "[PATH]", "list a folder (or show one file)", ls},
        {"stat", "PATH", "what the location says of an item", stat},
        {"cat", "PATH", "the file whole on standard output", cat},
        {"get", "PATH DEST", "copy a file out, piece by piece", get},
        {"put", "SRC PATH", "copy a file in; says which account took it", put},
        {"mkdir", "PATH", "make a folder", mkdir},
        {"mv", "SRC DEST", "rename or move", mv},
        {"rm", "PATH", "delete into the bin (Recently Deleted)", rm},
        {"trash", "", "list the bin and Recently Deleted", trash},
        {"restore", "ID", "put a Recently Deleted item back", restore},
        {"keep", "PATH...", "keep items on this computer", keep},
        {"unkeep", "PATH...", "stop keeping them", unkeep},
        {"action", "NAME PATH...",
         "a Finder action: keep, stop-keeping, show-google,\n"
         "show-onedrive, return-original (or a full identifier)",
         action},
        {"watch", "", "follow the change feed and print what the system is told", nullptr},
        {"demo", "[--google URL] [--onedrive URL] [--cloudflare URL] [--big-mib N]",
         "every account store against the given services; with\n"
         "--container the container it writes is kept there",
         nullptr},
        {"help", "", "this text", nullptr},
        {"--version", "", "the version", nullptr},
    };
    return t;
}

const Command* commandNamed(std::string_view name) {
    for (const auto& c : table())
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace

std::string commandsUsage() {
    // The help starts in one column; a longer synopsis has a line of its own.
    constexpr std::size_t kHelpColumn = 23;
    const std::string indent(kHelpColumn, ' ');
    std::string out;
    for (const auto& c : table()) {
        std::string line = "  " + std::string(c.name) + (c.synopsis.empty() ? "" : " ") + std::string(c.synopsis);
        // At least two spaces must separate synopsis and help. "  action NAME PATH..." is 21
        // characters, and 21 + 2 = 23 just fits, so it is padded to the column; one character more
        // and the help would move to the next line.
        if (line.size() + 2 > kHelpColumn) line += "\n" + indent;
        else line.resize(kHelpColumn, ' ');
        for (char ch : c.help) line += ch == '\n' ? "\n" + indent : std::string(1, ch);
        out += line + "\n";
    }
    return out;
}

// watch has no run function yet is accepted, because runExplained handles it by name. demo, help
// and --version give false, as does an unknown name.
bool isCommand(const std::string& command) {
    const Command* c = commandNamed(command);
    return c && (c->run || c->name == "watch");
}

namespace {

// Errors are explained at two levels. The inner handler runs while the session still exists and
// can add its log and accounts; the outer one also catches what fails outside it, such as bad
// watch arguments or a Session that cannot be built. The command must be one that isCommand
// accepts, since the lookup result is used without a null check.
int runExplained(const Globals& globals, const std::string& command, const std::vector<std::string>& args) {
    std::string subject = command;
    for (const auto& a : args) subject += " " + a;
    try {
        if (command == "watch") {
            needArgs(args, 0, 0, "watch");
            return watch(globals);
        }
        // Before the session's threads start.
        cleanUpOnInterrupt();
        // Declared outside the inner try so that it outlives the command and its log can still be
        // read in the handler.
        Session session(globals);
        try {
            // Ends the session's fetches before its folder goes, on an
            // interrupt as at the end.
            CancelOnInterrupt cancelling([&session] { session.cancelFetches(); });
            return commandNamed(command)->run(session, args);
        } catch (...) {
            // A failure of work an interrupt cancelled is no answer to give.
            waitOutInterrupt();
            FailureContext context{session.log().lines(), session.accountsInvolved(), {}};
            // Maps each account key to "key (label)" for use in the explanation. An unreadable
            // list is treated as empty content, so the original failure is still the one reported.
            auto list = platform::files::readFile(SharedGroup::file("accounts.json"));
            for (const auto& a : SharedGroup::decodeAccounts(list.value_or("")))
                context.names[a.key] = a.key + " (" + a.label + ")";
            throw explain(std::current_exception(), context);
        }
    } catch (...) {
        waitOutInterrupt();
        auto e = explain(std::current_exception());
        // A usage message stands alone because it already names the program. Other failures are
        // prefixed with the command and its arguments, and both parts are escaped, as paths and
        // service messages can contain control characters.
        if (e.exit == kUsage) std::fprintf(stderr, "%s\n", shown(e.what()).c_str());
        else std::fprintf(stderr, "tarrow-drive %s: %s\n", shown(subject).c_str(), shown(e.what()).c_str());
        return e.exit;
    }
}

}  // namespace

int runCommand(const Globals& globals, const std::string& command, const std::vector<std::string>& args) {
    const int code = runExplained(globals, command, args);
    // An interrupt that came meanwhile ends the process with its own code.
    waitOutInterrupt();
    return code;
}

}  // namespace tarrow::drive
