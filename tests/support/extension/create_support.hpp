#pragma once
// Stores that take uploads, with failures scripted per account, and a fixture
// that creates through the system stand-in. g1 and o1 both hold a folder Docs
// (shown merged as g1:d1); g1 also holds Docs/2024.
#include <deque>
#include <future>

#include "support/extension/extension_support.hpp"
#include "platform/files.hpp"
#include "platform/uttype.hpp"
#include "shared/activity_feed.hpp"
#include "shared/problems.hpp"

namespace tarrow::testing_ext {

class UploadStore : public FakeStore {
public:
    struct Upload {
        std::string file;
        std::string name;
        std::string parent;
        std::int64_t size = 0;
        std::optional<Date> modified;
    };

    // The next uploads (or folder makings) fail with these, in order.
    void script(std::vector<StorageFailure> failures) {
        std::lock_guard g(m_);
        failures_.assign(failures.begin(), failures.end());
    }
    // While closed, uploads wait until open() (or the test's end).
    void close() {
        std::lock_guard g(m_);
        closed_ = true;
    }
    void open() {
        {
            std::lock_guard g(m_);
            closed_ = false;
        }
        cv_.notify_all();
    }
    bool waitEntered(std::size_t n) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, std::chrono::seconds(10), [&] { return entered_ >= n; });
    }
    std::vector<Upload> uploads() {
        std::lock_guard g(m_);
        return uploads_;
    }
    std::vector<std::string> folders() {
        std::lock_guard g(m_);
        return folders_;
    }

    // The next upload reports its progress, then fails with this.
    void failAfterProgress(StorageFailure f) {
        std::lock_guard g(m_);
        failAfterProgress_ = f;
    }

    // Progress reports an upload gives, as fractions of the size.
    std::vector<double> reports = {0.25, 0.5, 1.0};
    // Runs inside makeFolder, before it answers (a change arriving meanwhile).
    std::function<void()> whileMakingFolder;

    StorageLimits limits() const override { return {std::int64_t(1) << 30, {}}; }

    RemoteItem makeFolder(const std::string& name, const std::string& parent) override {
        RemoteItem made;
        {
            std::lock_guard g(m_);
            takeFailure();
            folders_.push_back(name);
            made = remote("folder" + std::to_string(folders_.size()), name, parent, true);
        }
        if (whileMakingFolder) whileMakingFolder();
        add(made);
        return made;
    }

    // A file the account holds that no upload of this test sent.
    void holds(const RemoteItem& item) {
        {
            std::lock_guard g(m_);
            held_.push_back(item);
        }
        add(item);
    }
    std::vector<RemoteItem> children(const std::string& folder) override {
        std::lock_guard g(m_);
        std::vector<RemoteItem> out;
        for (const auto& item : held_)
            if (item.parent == folder) out.push_back(item);
        return out;
    }

    RemoteItem upload(const std::string& file, const std::string& name, const std::optional<std::string>& parent,
                      const std::optional<std::string>&, std::optional<Date> modified,
                      const UploadProgress& progress) override {
        const auto size = static_cast<std::int64_t>(platform::files::fileSize(file).value_or(0));
        {
            std::unique_lock l(m_);
            ++entered_;
            cv_.notify_all();
            cv_.wait(l, [&] { return !closed_; });
            takeFailure();
        }
        if (progress)
            for (double r : reports) progress(static_cast<std::int64_t>(size * r), size);
        {
            std::lock_guard g(m_);
            if (auto f = std::exchange(failAfterProgress_, std::nullopt)) throw *f;
        }
        RemoteItem made;
        {
            std::lock_guard g(m_);
            uploads_.push_back({file, name, parent.value_or(""), size, modified});
            made = remote("up" + std::to_string(uploads_.size()), name, parent, false, size);
            held_.push_back(made);
        }
        add(made);
        return made;
    }

private:
    void takeFailure() {
        if (failures_.empty()) return;
        auto f = failures_.front();
        failures_.pop_front();
        throw f;
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool closed_ = false;
    std::size_t entered_ = 0;
    std::deque<StorageFailure> failures_;
    std::optional<StorageFailure> failAfterProgress_;
    std::vector<Upload> uploads_;
    std::vector<std::string> folders_;
    std::vector<RemoteItem> held_;
};

class CreateTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        writeAccounts({account("g1", "google", 1, "groot"), account("o1", "onedrive", 2, "oroot")});
        for (const char* key : {"g1", "o1"}) uploadStores[key] = std::make_shared<UploadStore>();
        system = std::make_unique<fp::System>(
            fp::Domain{"dom", "Tarrow"}, options, [this](const fp::Domain& d, std::shared_ptr<fp::Manager> m) {
                ext = std::make_shared<FileProviderExtension>(d, std::move(m));
                ext->storeBuilder = [this](const SharedGroup::Account& a, FileProviderExtension::TokenFn,
                                           FileProviderExtension::RefusedFn) -> std::shared_ptr<StorageProvider> {
                    return uploadStores.at(a.key);
                };
                // Not set up: without the change feed's watcher the only
                // sleepers on the fake clock are the creations.
                return ext;
            });
        ext->loadRuntimes();
        ext->index.turn([](DriveIndex::State& s) {
            s.put("g1", remote("d1", "Docs", "groot", true), "groot");
            s.put("g1", remote("d2", "2024", "d1", true), "d1");
            s.put("o1", remote("e1", "Docs", "oroot", true), "oroot");
            s.rebuild(true);
        });
    }
    void TearDown() override {
        for (auto& [key, s] : uploadStores) s->open();
        SystemTest::TearDown();
    }

    UploadStore& up(const std::string& key) { return *uploadStores.at(key); }

    // A local file of `size` bytes to copy in.
    std::string localFile(std::int64_t size, const std::string& name = "local") {
        std::string p = dir + "/" + name;
        EXPECT_TRUE(platform::files::atomicWrite(p, std::string(static_cast<std::size_t>(size), 'x')));
        return p;
    }
    fp::ItemProperties fileTemplate(const std::string& parent, const std::string& name,
                                    std::optional<Date> modified = std::nullopt) {
        fp::ItemProperties t;
        t.parentItemIdentifier = parent;
        t.filename = name;
        t.contentType = platform::uttype::typeForFilename(name);
        t.contentModificationDate = modified;
        return t;
    }
    fp::ItemProperties folderTemplate(const std::string& parent, const std::string& name) {
        auto t = fileTemplate(parent, name);
        t.contentType = platform::uttype::kFolder;
        return t;
    }
    // The File Provider code a creation fails with; 0 when it succeeds.
    long createCode(const fp::ItemProperties& t, std::optional<std::string> from) {
        try {
            system->create(t, std::move(from));
            return 0;
        } catch (const fp::Error& e) {
            return e.isFileProvider() ? e.code() : -1;
        }
    }
    std::vector<Problems::Entry> problems() {
        std::vector<Problems::Entry> out;
        Problems::edit(Problems::listFile(), [&](std::vector<Problems::Entry>& list) { out = list; });
        return out;
    }

    std::map<std::string, std::shared_ptr<UploadStore>> uploadStores;
};

inline StorageFailure failure(StorageFailure::Kind kind, int status = 400) { return StorageFailure(kind, status); }

}  // namespace tarrow::testing_ext
