#pragma once
// Preview images kept in the container's "Previews" folder, one file per
// file version: fetched once from the account at 1,600 pixels, then served
// from disk at any size.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/drive_index.hpp"
#include "platform/mutex.hpp"
#include "shared/storage_provider.hpp"

namespace tarrow {

class FileProviderExtension;

// Whether an entry is of a kind a preview sweep fetches: a file of an image,
// audio-visual or PDF type. Sweeps ask this of many entries under the index
// lock, and a drive has few extensions, so each is looked up once per object.
class SweptKinds {
public:
    bool operator()(const DriveIndex::Shown& entry);

private:
    std::unordered_map<std::string, bool> known_;
};

class PreviewStore {
public:
    static constexpr int kPixels = 1600;  // every preview is asked for at this size
    static constexpr int kSweepWidth = 4;  // preview fetches a sweep runs at once
    // Bytes the folder holds at most after a preview is stored: a few
    // thousand previews of a few hundred kilobytes.
    static constexpr std::uint64_t kFolderLimit = 268435456;  // 256 MiB

    // Makes the folder with the folders above it; a failure shows later as
    // previews that cannot be kept.
    explicit PreviewStore(std::string folder, std::uint64_t limit = kFolderLimit);

    // Base64 of id "@" revision, made safe for a file name, then ".img": a new
    // revision gets a new file.
    static std::string fileName(const DriveIndex::Shown& entry);
    std::string fileURL(const DriveIndex::Shown& entry) const;

    // The kept preview, or one fetched from `store` and kept; none when the
    // store fails or has none. Never throws. Storing one removes the previews
    // of the entry's other revisions, then the oldest files (by the time they
    // were written) while the folder holds more than the limit.
    std::optional<std::string> preview(const DriveIndex::Shown& entry, StorageProvider& store);

    // Fetches the missing previews of images, audio-visual files and PDFs
    // among `entries` (none: every shown entry), a few at once. Stops at once
    // when the extension is gone.
    void prefetch(const std::weak_ptr<FileProviderExtension>& extension,
                  std::optional<std::vector<DriveIndex::Shown>> entries);

    // Paths of previews being fetched now (tests).
    std::set<std::string> running() const;

private:
    // What `tidy` does after `kept` was stored for `entry`; failures only leave files.
    void tidy(const DriveIndex::Shown& entry, const std::string& kept) const;

    const std::string folder_;
    const std::uint64_t limit_;
    // Guards running_; held for one insertion or removal, never across a fetch. Leaf lock.
    mutable platform::Mutex lock_;
    std::set<std::string> running_ GUARDED_BY(lock_);
};

}  // namespace tarrow
