#pragma once
// A change-feed store that also serves what fetch-ahead and thumbnails reach:
// file contents (made up from the id), previews (one per remote id, some of
// which fail or come back empty, optionally held at a gate while the test
// counts how many wait at once) and warmed folders.
#include <algorithm>
#include <condition_variable>

#include "platform/file_writer.hpp"
#include "support/extension/feed_support.hpp"

namespace tarrow::testing_ext {

class ServingStore : public FeedStore {
public:
    using FeedStore::FeedStore;

    // A file the feed never reports, with contents the store makes up.
    void file(const std::string& id, const std::string& name, const std::string& parent, std::int64_t size,
              std::optional<Date> modified = std::nullopt) {
        auto r = remote(id, name, parent, false, size);
        r.modified = modified;
        seed(r);
        std::lock_guard g(mutex_);
        sizes_[id] = size;
    }

    enum class Preview { image, empty, none, fails };
    void preview(const std::string& id, Preview p) {
        std::lock_guard g(mutex_);
        previews_[id] = p;
    }
    // While closed, preview fetches wait (a cancelled one gives up, as a transfer would).
    void closeGate() {
        std::lock_guard g(mutex_);
        open_ = false;
    }
    void openGate() {
        {
            std::lock_guard g(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

    int previewsWaiting() {
        std::lock_guard g(mutex_);
        return inside_;
    }
    int mostPreviewsAtOnce() {
        std::lock_guard g(mutex_);
        return most_;
    }
    // Remote ids whose preview was asked for, in order, with the pixel sizes asked.
    std::vector<std::string> previewsAsked() {
        std::lock_guard g(mutex_);
        return asked_;
    }
    std::vector<int> pixelsAsked() {
        std::lock_guard g(mutex_);
        return pixels_;
    }
    std::vector<std::string> warmed() {
        std::lock_guard g(mutex_);
        return warmed_;
    }

    std::optional<std::string> thumbnail(const std::string& id, int pixels) override {
        std::unique_lock lock(mutex_);
        asked_.push_back(id);
        pixels_.push_back(pixels);
        ++inside_;
        most_ = std::max(most_, inside_);
        const bool opened = cv_.wait(lock, platform::currentStop(), [&] { return open_; });
        --inside_;
        if (!opened) throw platform::Cancelled();
        auto it = previews_.find(id);
        switch (it == previews_.end() ? Preview::image : it->second) {
            case Preview::image: return "image of " + id;
            case Preview::empty: return std::string();
            case Preview::none: return std::nullopt;
            case Preview::fails: break;
        }
        throw StorageFailure(StorageFailure::Kind::other, 500);
    }
    std::string read(const std::string& id, ByteRange range) override {
        const auto size = sizeOf(id);
        if (range.lower < 0 || range.upper > size || range.upper < range.lower)
            throw StorageFailure(StorageFailure::Kind::other, 416);
        return contentOf(id, range.lower, range.upper);
    }
    void download(const std::string& id, const std::string& to) override {
        platform::files::writeWhole(to, contentOf(id, 0, sizeOf(id)));
    }
    void warmLinks(const std::string& folder) override {
        std::lock_guard g(mutex_);
        warmed_.push_back(folder);
    }

private:
    std::int64_t sizeOf(const std::string& id) {
        std::lock_guard g(mutex_);
        auto it = sizes_.find(id);
        if (it == sizes_.end()) throw StorageFailure(StorageFailure::Kind::notFound, 404);
        return it->second;
    }

    std::mutex mutex_;
    std::condition_variable_any cv_;
    bool open_ = true;
    int inside_ = 0;
    int most_ = 0;
    std::map<std::string, std::int64_t> sizes_;
    std::map<std::string, Preview> previews_;
    std::vector<std::string> asked_;
    std::vector<int> pixels_;
    std::vector<std::string> warmed_;
};

// The extension hosted by the system, over one account "g1" that a ServingStore serves.
class ServingTest : public FeedTest {
protected:
    void SetUp() override {
        FeedTest::SetUp();
        g1 = std::make_shared<ServingStore>("groot");
        {
            std::lock_guard g(feedsMutex);
            feeds["g1"] = g1;
        }
        writeAccounts({account("g1", "google", 1, "groot")});
    }

    std::shared_ptr<ServingStore> g1;
};

}  // namespace tarrow::testing_ext
