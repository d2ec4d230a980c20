#pragma once
// A store that serves file contents made up on the fly (so a 100 MB file costs
// nothing), counting every read and holding reads at a gate when asked.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/extension/extension_support.hpp"
#include "platform/file_writer.hpp"

namespace tarrow::testing_ext {

class ContentStore : public FakeStore {
public:
    struct Fault {
        std::optional<StorageFailure> failure;  // thrown instead of answering
        std::int64_t shortBy = 0;               // answer this many bytes fewer
        std::int64_t writeBeforeFailing = -1;   // download: bytes written before the failure
    };

    // A file under `parent` whose contents the store makes up.
    void addFile(const std::string& id, const std::string& name, std::int64_t size,
                 const std::string& parent = "groot") {
        add(remote(id, name, parent, false, size));
    }
    // Faults for reads of one file until cleared; `times` < 0: every read.
    void fault(const std::string& id, Fault f, int times = -1) {
        std::lock_guard g(mutex_);
        faults_[id] = {f, times};
    }
    // While closed, reads and downloads wait.
    void close() {
        std::lock_guard g(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard g(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

    // While held, reads of `id` that start at `lower` wait, whatever close() says.
    void hold(const std::string& id, std::int64_t lower) {
        std::lock_guard g(mutex_);
        held_.insert({id, lower});
    }
    void release(const std::string& id, std::int64_t lower) {
        {
            std::lock_guard g(mutex_);
            held_.erase({id, lower});
        }
        cv_.notify_all();
    }

    std::vector<ByteRange> reads(const std::string& id) {
        std::lock_guard g(mutex_);
        return reads_[id];
    }
    int readCount() {
        std::lock_guard g(mutex_);
        int n = 0;
        for (const auto& [id, list] : reads_) n += static_cast<int>(list.size());
        return n;
    }
    int downloads() {
        std::lock_guard g(mutex_);
        return downloads_;
    }
    int waiting() {
        std::lock_guard g(mutex_);
        return waiting_;
    }

    std::string read(const std::string& id, ByteRange range) override {
        auto f = enter(id, [&] { reads_[id].push_back(range); }, range.lower);
        if (f.failure) throw *f.failure;
        auto size = item(id).size;
        if (range.lower < 0 || range.upper > size || range.upper < range.lower)
            throw StorageFailure(StorageFailure::Kind::other, 416);
        return contentOf(id, range.lower, range.upper - f.shortBy);
    }
    void download(const std::string& id, const std::string& to) override {
        auto f = enter(id, [&] { ++downloads_; });
        auto size = item(id).size;
        platform::files::FileWriter out(to, platform::files::FileWriter::Open::truncate);
        if (f.failure) {
            if (f.writeBeforeFailing > 0) out.writeAt(0, contentOf(id, 0, f.writeBeforeFailing));
            throw *f.failure;
        }
        for (std::int64_t at = 0; at < size; at += 1 << 20)
            out.writeAt(at, contentOf(id, at, std::min<std::int64_t>(size, at + (1 << 20))));
    }

private:
    template <class Note>
    Fault enter(const std::string& id, Note note, std::int64_t lower = -1) {
        std::unique_lock lock(mutex_);
        note();
        ++waiting_;
        cv_.wait(lock, [&] { return open_ && !held_.count({id, lower}); });
        --waiting_;
        auto it = faults_.find(id);
        if (it == faults_.end() || it->second.second == 0) return {};
        if (it->second.second > 0) --it->second.second;
        return it->second.first;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = true;
    int waiting_ = 0;
    int downloads_ = 0;
    std::map<std::string, std::vector<ByteRange>> reads_;
    std::map<std::string, std::pair<Fault, int>> faults_;
    std::set<std::pair<std::string, std::int64_t>> held_;
};

}  // namespace tarrow::testing_ext
