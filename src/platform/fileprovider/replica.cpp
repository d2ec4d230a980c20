#include "platform/fileprovider/replica.hpp"
#include "platform/fileprovider/errors.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string_view>
#include <unordered_set>
#include <stdexcept>
#include <system_error>

namespace tarrow::platform::fileprovider {

namespace fs = std::filesystem;

namespace {

// Runs pread or pwrite until all n bytes moved; false on an error or end of file.
template <class Buf, class Op>
bool transferAll(int fd, Buf* buf, std::int64_t n, std::int64_t off, Op op) {
    while (n > 0) {
        ssize_t r = op(fd, buf, static_cast<size_t>(n), off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        buf += r;
        n -= r;
        off += r;
    }
    return true;
}

bool preadAll(int fd, char* buf, std::int64_t n, std::int64_t off) { return transferAll(fd, buf, n, off, ::pread); }
bool pwriteAll(int fd, const char* buf, std::int64_t n, std::int64_t off) {
    return transferAll(fd, buf, n, off, ::pwrite);
}

constexpr std::int64_t kChunk = 1 << 20;

// Contents are spread over this many subfolders: concurrent creates in one
// folder serialise on its directory lock, which the file system holds while
// it looks for a free inode.
constexpr std::uint64_t kSpread = 16;

// Marks `folder` a top of tree (FS_TOPDIR_FL), so ext4 spreads the folders
// made in it over its block groups. ext4 gives a new file an inode in its
// folder's group and, without a journal, skips every inode freed there in the
// last minutes; with the replica's folders in the same group as files that
// are often replaced, each private copy's create scanned past all of them.
// Only a hint: a file system without it is left as it is.
void spreadOverGroups(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && !(flags & FS_TOPDIR_FL)) {
        flags |= FS_TOPDIR_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
}

std::string spreadFolder(const std::string& folder, std::uint64_t n) {
    static const char kHex[] = "0123456789abcdef";
    return folder + "/" + kHex[n % kSpread];
}

}  // namespace

Replica::Replica(std::string folder) : folder_(std::move(folder)) {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    spreadOverGroups(folder_);
    for (std::uint64_t n = 0; n < kSpread; ++n) fs::create_directories(spreadFolder(folder_, n), ec);
}

std::optional<ItemProperties> Replica::item(const ItemIdentifier& id) const {
    MutexLock g(mutex_);
    auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::vector<ItemProperties> Replica::children(const ItemIdentifier& parent) const {
    MutexLock g(mutex_);
    std::vector<ItemProperties> out;
    if (auto kids = kids_.find(parent); kids != kids_.end())
        for (const auto& id : kids->second) out.push_back(items_.at(id));
    return out;
}

std::vector<ItemProperties> Replica::all() const {
    MutexLock g(mutex_);
    std::vector<ItemProperties> out;
    for (const auto& [id, item] : items_) out.push_back(item);
    return out;
}

void Replica::put(const ItemProperties& item) {
    MutexLock g(mutex_);
    putFromLocked(item, ++count_);
}

void Replica::learntLocked(const ItemIdentifier& id, std::uint64_t at) {
    if (listings_.empty()) return;
    auto& known = learnt_[id];
    known = std::max(known, at);
}

bool Replica::newerLocked(const ItemIdentifier& id, std::uint64_t mark) const {
    auto it = learnt_.find(id);
    return it != learnt_.end() && it->second > mark;
}

void Replica::putFromLocked(const ItemProperties& item, std::uint64_t at) {
    learntLocked(item.itemIdentifier, at);
    putLocked(item);
}

void Replica::removeFromLocked(const ItemIdentifier& id, std::uint64_t at) {
    for (const auto& gone : removeLocked(id, at)) learntLocked(gone, at);
}

void Replica::putLocked(const ItemProperties& item) {
    auto c = contents_.find(item.itemIdentifier);
    if (c != contents_.end() && c->second.version != item.itemVersion.contentVersion)
        dropContentLocked(item.itemIdentifier);
    auto [it, added] = items_.try_emplace(item.itemIdentifier, item);
    if (!added) {
        if (it->second.parentItemIdentifier == item.parentItemIdentifier) {
            it->second = item;
            return;
        }
        unlinkLocked(it->second);
        it->second = item;
    }
    if (item.parentItemIdentifier != item.itemIdentifier) kids_[item.parentItemIdentifier].insert(item.itemIdentifier);
}

void Replica::unlinkLocked(const ItemProperties& item) {
    auto kids = kids_.find(item.parentItemIdentifier);
    if (kids == kids_.end()) return;
    kids->second.erase(item.itemIdentifier);
    if (kids->second.empty()) kids_.erase(kids);
}

void Replica::eraseLocked(const ItemIdentifier& id) {
    dropContentLocked(id);
    auto it = items_.find(id);
    if (it == items_.end()) return;
    unlinkLocked(it->second);
    items_.erase(it);
}

void Replica::remove(const ItemIdentifier& id) {
    MutexLock g(mutex_);
    removeFromLocked(id, ++count_);
}

std::set<ItemIdentifier> Replica::removeLocked(const ItemIdentifier& id, std::uint64_t at) {
    std::vector<ItemIdentifier> stack{id};
    std::set<ItemIdentifier> seen;
    while (!stack.empty()) {
        ItemIdentifier cur = stack.back();
        stack.pop_back();
        // A listing that drops a folder knows nothing newer of what an answer
        // put below it meanwhile (an answer read before the item moved out).
        if (cur != id && newerLocked(cur, at)) continue;
        if (!seen.insert(cur).second) continue;
        if (auto kids = kids_.find(cur); kids != kids_.end())
            stack.insert(stack.end(), kids->second.begin(), kids->second.end());
    }
    for (const auto& gone : seen) eraseLocked(gone);
    return seen;
}

Replica::Listing::Listing(Replica& replica) : replica_(replica) {
    MutexLock g(replica_.mutex_);
    mark_ = ++replica_.count_;
    replica_.listings_.insert(mark_);
}

Replica::Listing::~Listing() {
    MutexLock g(replica_.mutex_);
    auto& marks = replica_.listings_;
    marks.erase(marks.find(mark_));
    // What no listing under way could undo is forgotten.
    if (marks.empty()) replica_.learnt_.clear();
    else std::erase_if(replica_.learnt_, [&](const auto& a) REQUIRES(replica_.mutex_) { return a.second <= *marks.begin(); });
}

void Replica::Listing::put(const ItemProperties& item) {
    MutexLock g(replica_.mutex_);
    if (!replica_.newerLocked(item.itemIdentifier, mark_)) replica_.putFromLocked(item, mark_);
}

void Replica::Listing::remove(const ItemIdentifier& id) {
    MutexLock g(replica_.mutex_);
    if (!replica_.newerLocked(id, mark_)) replica_.removeFromLocked(id, mark_);
}

void Replica::Listing::replaceChildren(const ItemIdentifier& parent, const std::vector<ItemProperties>& items) {
    MutexLock g(replica_.mutex_);
    std::unordered_set<std::string_view> listed;
    listed.reserve(items.size());
    for (const auto& i : items) listed.insert(i.itemIdentifier);
    std::vector<ItemIdentifier> stale;
    if (auto kids = replica_.kids_.find(parent); kids != replica_.kids_.end())
        for (const auto& id : kids->second)
            if (!listed.count(id) && !replica_.newerLocked(id, mark_)) stale.push_back(id);
    for (const auto& id : stale) replica_.removeFromLocked(id, mark_);
    for (const auto& i : items)
        if (!replica_.newerLocked(i.itemIdentifier, mark_)) replica_.putFromLocked(i, mark_);
}

void Replica::Listing::replaceAll(const std::vector<ItemProperties>& items, const std::vector<ItemIdentifier>& keep) {
    MutexLock g(replica_.mutex_);
    std::set<ItemIdentifier> listed(keep.begin(), keep.end());
    for (const auto& i : items) listed.insert(i.itemIdentifier);
    std::vector<ItemIdentifier> stale;
    for (const auto& [id, item] : replica_.items_)
        if (!listed.count(id) && !replica_.newerLocked(id, mark_)) stale.push_back(id);
    for (const auto& id : stale) {
        replica_.eraseLocked(id);
        replica_.learntLocked(id, mark_);
    }
    for (const auto& i : items)
        if (!replica_.newerLocked(i.itemIdentifier, mark_)) replica_.putFromLocked(i, mark_);
}

bool Replica::hasWhole(const ItemIdentifier& id) const {
    MutexLock g(mutex_);
    auto c = contents_.find(id);
    return c != contents_.end() && c->second.whole;
}

bool Replica::covers(const ItemIdentifier& id, Range range) const {
    MutexLock g(mutex_);
    auto c = contents_.find(id);
    return c != contents_.end() && coversLocked(c->second, range);
}

bool Replica::coversLocked(const Content& c, Range r) {
    if (c.whole || r.length <= 0) return true;
    auto it = c.ranges.upper_bound(r.location);
    if (it == c.ranges.begin()) return false;
    --it;
    return it->first <= r.location && it->second >= r.end();
}

std::vector<Range> Replica::ranges(const ItemIdentifier& id) const {
    MutexLock g(mutex_);
    std::vector<Range> out;
    auto c = contents_.find(id);
    if (c == contents_.end()) return out;
    for (const auto& [s, e] : c->second.ranges) out.push_back({s, e - s});
    return out;
}

std::optional<std::string> Replica::contentPath(const ItemIdentifier& id) const {
    MutexLock g(mutex_);
    auto c = contents_.find(id);
    if (c == contents_.end()) return std::nullopt;
    return c->second.file;
}

void Replica::dropContent(const ItemIdentifier& id) {
    MutexLock g(mutex_);
    dropContentLocked(id);
}

void Replica::dropContentLocked(const ItemIdentifier& id) {
    auto c = contents_.find(id);
    if (c == contents_.end()) return;
    ::unlink(c->second.file.c_str());
    contents_.erase(c);
}

std::string Replica::newFileLocked() {
    ++fileCounter_;
    return spreadFolder(folder_, fileCounter_) + "/c" + std::to_string(fileCounter_);
}

void Replica::addRange(Content& c, Range r) {
    if (r.length <= 0) return;
    std::int64_t s = r.location, e = r.end();
    auto it = c.ranges.upper_bound(s);
    if (it != c.ranges.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= s) {
            s = prev->first;
            e = std::max(e, prev->second);
            it = c.ranges.erase(prev);
        }
    }
    while (it != c.ranges.end() && it->first <= e) {
        e = std::max(e, it->second);
        it = c.ranges.erase(it);
    }
    c.ranges[s] = e;
}

namespace {
// What a whole file handed to the replica must be; "" when it is that.
std::string wholeFileProblem(const std::string& path, struct stat& st) {
    if (::lstat(path.c_str(), &st) != 0) return "handed back a file that does not exist: " + path;
    if (!S_ISREG(st.st_mode)) return "handed back something that is not a regular file: " + path;
    return "";
}
}  // namespace

void Replica::putFetchedLocked(const ItemProperties& item, const std::string& handedBack) {
    // Every fetch is of an item the replica held when it was asked for, so
    // one missing now was removed while the fetch ran.
    if (!items_.count(item.itemIdentifier)) {
        ::unlink(handedBack.c_str());
        throw Error(noSuchItem);
    }
    putFromLocked(item, ++count_);
}

std::string Replica::takeWhole(const ItemProperties& item, const std::string& path) {
    struct stat st {};
    if (auto problem = wholeFileProblem(path, st); !problem.empty()) return problem;
    const auto& id = item.itemIdentifier;
    const auto& contentVersion = item.itemVersion.contentVersion;
    MutexLock g(mutex_);
    putFetchedLocked(item, path);
    dropContentLocked(id);
    std::string target = newFileLocked();
    std::error_code ec;
    fs::rename(path, target, ec);
    if (ec) {
        fs::copy_file(path, target, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(target, ignored);
            throw std::system_error(ec, "cannot write the system's copy in " + folder_);
        }
        fs::remove(path, ec);
    }
    putWholeLocked(id, std::move(target), contentVersion, st.st_size);
    return "";
}

std::string Replica::newFile() {
    MutexLock g(mutex_);
    return newFileLocked();
}

std::string Replica::adoptWhole(const ItemIdentifier& id, const std::string& path, const std::string& contentVersion) {
    struct stat st {};
    if (auto problem = wholeFileProblem(path, st); !problem.empty()) return problem;
    MutexLock g(mutex_);
    dropContentLocked(id);
    putWholeLocked(id, path, contentVersion, st.st_size);
    return "";
}

void Replica::putWholeLocked(const ItemIdentifier& id, std::string path, const std::string& contentVersion,
                             std::int64_t size) {
    Content c{std::move(path), contentVersion, true, {}};
    if (size > 0) c.ranges[0] = size;
    contents_[id] = std::move(c);
}

std::string Replica::takePart(const ItemProperties& item, const std::string& path, Range served) {
    const auto& id = item.itemIdentifier;
    const auto& contentVersion = item.itemVersion.contentVersion;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "handed back a file that does not exist: " + path;
    if (!S_ISREG(st.st_mode)) return "handed back something that is not a regular file: " + path;
    if (st.st_size < served.end())
        return "handed back a file of " + std::to_string(st.st_size) + " bytes for the range ending at " +
               std::to_string(served.end()) + ": bytes are not at their own offsets";
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return "cannot open the handed-back file " + path;

    MutexLock g(mutex_);
    putFetchedLocked(item, path);
    auto found = contents_.find(id);
    if (found != contents_.end() && found->second.version != contentVersion) {
        dropContentLocked(id);
        found = contents_.end();
    }
    if (found == contents_.end())
        found = contents_.emplace(id, Content{newFileLocked(), contentVersion, false, {}}).first;
    Content& c = found->second;
    // The system's own disk failing (a full disk) is an error of this
    // request, not the extension's fault.
    auto cannotWrite = [&] {
        const int error = errno ? errno : EIO;
        ::unlink(path.c_str());
        throw std::system_error(error, std::generic_category(), "cannot write the system's copy in " + folder_);
    };
    UniqueFd out(::open(c.file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (out.get() < 0) cannotWrite();

    std::string a, b;
    for (std::int64_t off = served.location; off < served.end(); off += kChunk) {
        std::int64_t n = std::min(kChunk, served.end() - off);
        a.resize(static_cast<size_t>(n));
        if (!preadAll(in.get(), a.data(), n, off)) return "cannot read the handed-back file " + path;
        // Bytes already on disk for this version must not change.
        for (const auto& [s, e] : c.ranges) {
            std::int64_t lo = std::max(s, off), hi = std::min(e, off + n);
            if (lo >= hi) continue;
            b.resize(static_cast<size_t>(hi - lo));
            if (!preadAll(out.get(), b.data(), hi - lo, lo)) return "cannot read the replica file " + c.file;
            if (a.compare(static_cast<size_t>(lo - off), static_cast<size_t>(hi - lo), b) != 0)
                return "bytes at offset " + std::to_string(lo) + " differ from those served before";
        }
        errno = 0;
        if (!pwriteAll(out.get(), a.data(), n, off)) cannotWrite();
    }
    addRange(c, served);
    ::unlink(path.c_str());
    return "";
}

void Replica::renameContent(const ItemIdentifier& from, const ItemIdentifier& to) {
    MutexLock g(mutex_);
    auto c = contents_.find(from);
    if (c == contents_.end() || from == to) return;
    dropContentLocked(to);
    contents_[to] = std::move(c->second);
    contents_.erase(from);
}

std::string Replica::read(const ItemIdentifier& id, Range range) const {
    MutexLock g(mutex_);
    if (range.length <= 0) return "";
    auto c = contents_.find(id);
    if (c == contents_.end()) throw std::runtime_error("no contents on disk for " + id);
    UniqueFd in(::open(c->second.file.c_str(), O_RDONLY | O_CLOEXEC));
    std::string out(static_cast<size_t>(range.length), '\0');
    if (in.get() < 0 || !preadAll(in.get(), out.data(), range.length, range.location))
        throw std::runtime_error("cannot read the replica file " + c->second.file);
    return out;
}

}  // namespace tarrow::platform::fileprovider
