#include "extension/core/preview_store.hpp"

#include <algorithm>
#include <filesystem>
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

PreviewStore::PreviewStore(std::string folder, std::uint64_t limit) : folder_(std::move(folder)), limit_(limit) {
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
        platform::MutexLock g(lock_);
        inserted = running_.insert(path).second;
    }
    auto done = [&] {
        if (!inserted) return;
        platform::MutexLock g(lock_);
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
    if (platform::files::atomicWrite(path, *data)) tidy(entry, path);
    done();
    return data;
}

namespace {

// "id@revision" of a preview file's name; nullopt for a name no preview has.
std::optional<std::string> previewOf(std::string name) {
    if (!name.ends_with(".img")) return std::nullopt;
    name.resize(name.size() - 4);
    std::replace(name.begin(), name.end(), '_', '/');
    std::replace(name.begin(), name.end(), '-', '+');
    name.append((4 - name.size() % 4) % 4, '=');
    return platform::text::base64Decode(name);
}

}  // namespace

void PreviewStore::tidy(const DriveIndex::Shown& entry, const std::string& kept) const {
    namespace fs = std::filesystem;
    struct Held {
        std::string path;
        fs::file_time_type written;
        std::uint64_t size;
    };
    std::vector<Held> held;
    std::uint64_t total = 0;
    const std::string mine = entry.id + "@";
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        auto of = previewOf(it->path().filename().string());
        if (!of) continue;
        // Another revision of this entry. A revision text with "@" in it is
        // left alone: its name could be another entry's.
        if (path != kept && of->starts_with(mine) && of->find('@', mine.size()) == std::string::npos) {
            (void)platform::files::removeFile(path);
            continue;
        }
        std::error_code statError;
        const auto size = it->file_size(statError);
        const auto written = it->last_write_time(statError);
        if (statError) continue;
        held.push_back({path, written, size});
        total += size;
    }
    if (total <= limit_) return;
    std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.written < b.written; });
    for (const auto& h : held) {
        if (total <= limit_) break;
        if (h.path == kept) continue;  // the newest stays, however large
        if (platform::files::removeFile(h.path)) total -= h.size;
    }
}

std::set<std::string> PreviewStore::running() const {
    platform::MutexLock g(lock_);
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
