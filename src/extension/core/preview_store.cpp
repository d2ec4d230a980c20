#include "extension/core/preview_store.hpp"

#include <algorithm>
#include <unordered_map>

#include "extension/core/extension.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/tasks.hpp"
#include "platform/text.hpp"
#include "platform/uttype.hpp"

namespace tarrow {

namespace {

bool sweptKind(const std::string& extension) {
    namespace ut = platform::uttype;
    auto type = ut::typeForExtension(extension);
    if (!type || !ut::conforms(*type, ut::kData)) return false;
    return ut::conforms(*type, ut::kImage) || ut::conforms(*type, ut::kAudiovisualContent) ||
           ut::conforms(*type, ut::kPDF);
}

}  // namespace

bool SweptKinds::operator()(const DriveIndex::Shown& entry) {
    if (entry.isFolder || entry.size < 1) return false;
    auto extension = platform::text::pathExtension(entry.name);
    auto it = known_.find(extension);
    if (it == known_.end()) it = known_.emplace(extension, sweptKind(extension)).first;
    return it->second;
}

PreviewStore::PreviewStore(std::string folder) : folder_(std::move(folder)) {
    (void)platform::files::makeDirectories(folder_);
}

std::string PreviewStore::fileName(const DriveIndex::Shown& entry) {
    std::string name = platform::text::base64Encode(entry.id + "@" + entry.revision);
    std::erase(name, '=');
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), '+', '-');
    return name + ".img";
}

std::string PreviewStore::fileURL(const DriveIndex::Shown& entry) const {
    return platform::files::joinPath(folder_, fileName(entry));
}

std::optional<std::string> PreviewStore::preview(const DriveIndex::Shown& entry, StorageProvider& store) {
    const std::string path = fileURL(entry);
    if (auto kept = platform::files::readFile(path)) return kept;

    bool inserted;
    {
        std::lock_guard g(lock_);
        inserted = running_.insert(path).second;
    }
    auto done = [&] {
        if (!inserted) return;
        std::lock_guard g(lock_);
        running_.erase(path);
    };
    std::optional<std::string> data;
    try {
        data = store.thumbnail(std::string(entry.remote()), kPixels);
    } catch (...) {
        // A failed fetch is not remembered: the next request asks again.
        data.reset();
    }
    if (!data || data->empty()) {
        done();
        return std::nullopt;
    }
    (void)platform::files::atomicWrite(path, *data);
    done();
    return data;
}

std::set<std::string> PreviewStore::running() const {
    std::lock_guard g(lock_);
    return running_;
}

void PreviewStore::prefetch(const std::weak_ptr<FileProviderExtension>& extension,
                            std::optional<std::vector<DriveIndex::Shown>> entries) {
    // The extension is held only for each use, so a sweep never keeps it alive.
    SweptKinds swept;
    if (!entries) {
        auto self = extension.lock();
        if (!self) return;
        // Only the entries of swept kinds are copied: the index lock is held
        // for one pass over the entries, not for a copy of them all.
        entries = self->index.turn([&swept](DriveIndex::State& s) {
            std::vector<DriveIndex::Shown> some;
            for (const auto& [id, e] : s.shown)
                if (swept(e)) some.push_back(e);
            return some;
        });
    } else if (extension.expired()) {
        return;
    }
    std::vector<DriveIndex::Shown> kept;
    for (auto& e : *entries)
        if (swept(e) && !platform::files::exists(fileURL(e))) kept.push_back(std::move(e));
    if (kept.empty()) return;

    const double start = platform::clock().monotonic();
    long long got = 0;
    auto fetchOne = [this, &extension](const DriveIndex::Shown& e) {
        try {
            std::shared_ptr<StorageProvider> store;
            if (auto self = extension.lock()) store = self->runtime(std::string(e.account())).store;
            if (!store) return false;
            return preview(e, *store).has_value();
        } catch (...) {
            return false;
        }
    };
    {
        platform::TaskGroup<bool> group;
        std::size_t next = 0;
        // A child that cannot get a thread is fetched here instead, so no entry is lost.
        auto startNext = [&] {
            const DriveIndex::Shown& e = kept[next++];
            try {
                group.add([&fetchOne, &e] { return fetchOne(e); });
            } catch (const std::system_error&) {
                got += fetchOne(e) ? 1 : 0;
            }
        };
        const auto more = [&] { return next < kept.size() && !platform::isCancelled(); };
        while (more() && next < static_cast<std::size_t>(kSweepWidth)) startNext();
        while (auto ok = group.next()) {
            got += *ok ? 1 : 0;
            if (more()) startNext();
        }
        // Children that could not start leave the group empty before the list is done.
        while (more()) {
            startNext();
            while (auto ok = group.next()) got += *ok ? 1 : 0;
        }
    }
    if (platform::isCancelled()) return;  // stopped with its extension: nobody to tell
    driveLog().notice("previews: %{public}ld of %{public}ld kept in %{public}ld ms",
                      {got, static_cast<long long>(kept.size()), platform::millisecondsSince(start)});
}

// ---- the extension's sweeps ----

void FileProviderExtension::sweepPreviews(std::optional<std::vector<DriveIndex::Shown>> entries) {
    std::weak_ptr<FileProviderExtension> weak = weak_from_this();
    spawnBackground([weak, store = previews, entries = std::move(entries)]() mutable {
        store->prefetch(weak, std::move(entries));
    });
}

}  // namespace tarrow
