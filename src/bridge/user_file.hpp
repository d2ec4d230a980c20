#pragma once
// A small JSON file that another program of the user writes and the bridge
// reads again and again: decoded once per version of the file.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include "platform/mutex.hpp"

namespace tarrow::mcp {

// Which file a read saw: a file with the same device, inode, size and
// modification time holds the same record.
struct FileVersion {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0;
    std::timespec modified{};
    bool operator==(const FileVersion& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec;
    }
};

// Only a regular file owned by this user and writable by nobody else is read:
// anything else (missing, a FIFO, a folder, another user's file, a file group or
// others may write) counts as missing, since its content could come from anyone.
template <class T>
class UserFile {
public:
    // `decode` gets the top-level JSON value, or nullptr when the file is missing or not JSON.
    UserFile(std::string path, std::function<T(const nlohmann::json*)> decode);

    std::shared_ptr<const T> read();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::function<T(const nlohmann::json*)> decode_;
    std::shared_ptr<const T> missing_;

    // Guards the two fields below; nothing is read or parsed under it.
    platform::Mutex lock_;
    FileVersion version_ GUARDED_BY(lock_);
    std::shared_ptr<const T> record_ GUARDED_BY(lock_);
};

// The file's version when it may be read, else nullopt.
std::optional<FileVersion> usableVersion(const std::string& path);
// The bytes of the file when it may be read, with the version they are from.
std::optional<std::pair<std::string, FileVersion>> readUsable(const std::string& path);

template <class T>
UserFile<T>::UserFile(std::string path, std::function<T(const nlohmann::json*)> decode)
    : path_(std::move(path)), decode_(std::move(decode)), missing_(std::make_shared<const T>(decode_(nullptr))) {}

template <class T>
std::shared_ptr<const T> UserFile<T>::read() {
    auto version = usableVersion(path_);
    if (!version) return missing_;
    {
        platform::MutexLock guard(lock_);
        if (record_ && version_ == *version) return record_;
    }
    auto bytes = readUsable(path_);
    if (!bytes) return missing_;
    auto doc = nlohmann::json::parse(bytes->first, nullptr, false);
    auto record = std::make_shared<const T>(decode_(doc.is_discarded() ? nullptr : &doc));
    platform::MutexLock guard(lock_);
    version_ = bytes->second;
    record_ = record;
    return record;
}

}  // namespace tarrow::mcp
