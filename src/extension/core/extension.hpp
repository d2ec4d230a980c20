#pragma once
// The extension object for one File Provider domain, and what lives as long as
// the process: the drive log, the client log hooks, the network flag and the
// service base addresses.
//
// Built in two phases by start(): the constructor fills every field and loads
// the index; setUp() starts the log hooks, the network monitor and the watcher.
// Public is what the system and the host call; the state and its helpers are
// private, and tests reach them through one peer. Always
// held by std::shared_ptr: tasks hold it strongly, the watcher and the sweeps
// weakly. Member functions live one file per concern (runtimes.cpp, items.cpp,
// setup.cpp, feed.cpp, ...).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "extension/core/ahead_feeder.hpp"
#include "extension/core/piece_reader.hpp"
#include "index/drive_index.hpp"
#include "platform/fileprovider/extension.hpp"
#include "platform/clock.hpp"
#include "platform/mutex.hpp"
#include "platform/log.hpp"
#include "platform/tasks.hpp"
#include "shared/records.hpp"
#include "shared/shared_group.hpp"
#include "shared/storage_provider.hpp"
#include "shared/token_source.hpp"

namespace tarrow {

class PreviewStore;

// ---- process-wide ----

// The extension's one logger: subsystem "com.quillfen.tarrow", category "drive".
const platform::Logger& driveLog();
// Installed into the Google and OneDrive clients by setUp.
void googleLogHook(const std::string& message);
void oneDriveLogHook(const std::string& message);

// Starts the network monitor once per process; later calls do nothing.
void startNetWatch();
// Whether the last path the monitor reported was satisfied (true until one
// that is not). Starts the monitor when nothing has yet.
bool online();

// What a completion handler receives for a failure: File Provider errors made
// from storage failures, no-room failures and transport failures; anything
// else unchanged. A null pointer stays null.
std::exception_ptr fileProviderError(std::exception_ptr error);
// The error object a completion handler is given: fileProviderError, then
// errors that are no platform error yet as the platform would bridge them.
platform::fileprovider::Error replyError(std::exception_ptr error);
// The platform's bridging alone, without the File Provider mapping: platform
// errors unchanged, a transport failure in the URL-loading domain, a storage
// failure in "TarrowDrive.StorageFailure" with its kind's place as the code.
platform::fileprovider::Error bridgedError(std::exception_ptr error);


// A failure as log lines describe it (a storage failure by its kind, status and reason).
std::string failureText(const std::exception_ptr& error);

// Runs an entry point's task body, then completes its progress of one unit,
// whatever the body's outcome (the body has answered the system before).
void completeWhenDone(const platform::fileprovider::ProgressPtr& progress, const std::function<void()>& operation);

// A Recently Deleted record's parts for indexed items (delete.cpp).
std::vector<SharedGroup::Deleted::Part> deletedParts(const std::vector<DriveIndex::Item>& items);

class FileProviderExtension : public platform::fileprovider::ReplicatedExtension,
                              public platform::fileprovider::PartialContentFetching,
                              public platform::fileprovider::CustomAction,
                              public platform::fileprovider::Thumbnailing,
                              public std::enable_shared_from_this<FileProviderExtension> {
public:
    // Presentation format: begins every sync anchor and item metadata version.
    static constexpr int kFormat = 6;

    // One connected account. Copies share the store and the reader.
    struct Runtime {
        std::shared_ptr<StorageProvider> store;
        std::shared_ptr<PieceReader> reader;
        SharedGroup::Account account;
    };

    using TokenFn = std::function<std::string()>;
    using RefusedFn = std::function<void()>;
    // Makes the store of a new runtime; nullptr: the account gets no runtime.
    using StoreBuilder =
        std::function<std::shared_ptr<StorageProvider>(const SharedGroup::Account&, TokenFn, RefusedFn)>;

    // The item handed to the system: the root, the bin, or one shown entry.
    // Immutable once made, so tasks pass it around freely.
    class Item final : public platform::fileprovider::Item {
    public:
        enum class Kind { root, trash, normal };
        struct Fields {
            std::string itemIdentifier;
            std::string parentItemIdentifier;
            std::string filename;
            bool isFolderItem = false;
            std::int64_t size = 0;
            std::string revision;  // "" for folders and containers
            std::string account;   // "" for containers
            std::string remote;    // "" for containers
            std::optional<Date> creationDate;
            std::optional<Date> contentModificationDate;
            bool kept = false;
            Kind kind = Kind::normal;
            friend bool operator==(const Fields&, const Fields&) = default;
        };

        explicit Item(Fields fields) : fields_(std::move(fields)) {}
        static Item fromShown(const DriveIndex::Shown& entry);
        static Item forContainer(std::string identifier, std::string filename, Kind kind);
        static Item root();
        static Item trash();

        const Fields& fields() const { return fields_; }
        bool isFolderItem() const { return fields_.isFolderItem; }
        std::int64_t size() const { return fields_.size; }
        const std::string& revision() const { return fields_.revision; }
        const std::string& account() const { return fields_.account; }
        const std::string& remote() const { return fields_.remote; }
        bool kept() const { return fields_.kept; }
        Kind kind() const { return fields_.kind; }
        // Format, name, parent and keep mark: a rename, move or keep gives a new one.
        std::string metadataVersionText() const;

        std::string itemIdentifier() const override { return fields_.itemIdentifier; }
        std::string parentItemIdentifier() const override { return fields_.parentItemIdentifier; }
        std::string filename() const override { return fields_.filename; }
        std::optional<std::string> contentType() const override;
        platform::fileprovider::ItemCapabilities capabilities() const override;
        platform::fileprovider::ItemVersion itemVersion() const override;
        std::optional<std::int64_t> documentSize() const override;
        std::optional<Date> creationDate() const override { return fields_.creationDate; }
        std::optional<Date> contentModificationDate() const override { return fields_.contentModificationDate; }
        platform::fileprovider::ContentPolicy contentPolicy() const override;
        // "kept" (1 or 0), "account", "service"; normal items only.
        std::optional<platform::fileprovider::UserInfo> userInfo() const override;

        friend bool operator==(const Item& a, const Item& b) { return a.fields_ == b.fields_; }

    private:
        Fields fields_;
    };

    // Reads "index2-" + escaped identifier + ".json" from the container. The
    // manager may be null: the working set is then never signalled.
    FileProviderExtension(platform::fileprovider::Domain domain,
                          std::shared_ptr<platform::fileprovider::Manager> manager);
    ~FileProviderExtension() override;
    FileProviderExtension(const FileProviderExtension&) = delete;
    FileProviderExtension& operator=(const FileProviderExtension&) = delete;

    // Constructs and sets up: what the system's initWithDomain: does.
    static std::shared_ptr<FileProviderExtension> start(platform::fileprovider::Domain domain,
                                                        std::shared_ptr<platform::fileprovider::Manager> manager,
                                                        StoreBuilder storeBuilder,
                                                        std::function<void()> installLogHooks);

    // ---- the system's requests ----
    // Cancels the watcher; nothing else stops.
    void invalidate() override;
    platform::fileprovider::ProgressPtr itemForIdentifier(const platform::fileprovider::ItemIdentifier& identifier,
                                                          platform::fileprovider::Request request,
                                                          platform::fileprovider::ItemHandler completion) override;
    // A new Lister for any identifier; never fails.
    std::shared_ptr<platform::fileprovider::Enumerator> enumeratorForContainerItemIdentifier(
        const platform::fileprovider::ItemIdentifier& container, platform::fileprovider::Request request) override;
    platform::fileprovider::ProgressPtr fetchContentsForItemWithIdentifier(
        const platform::fileprovider::ItemIdentifier& identifier,
        std::optional<platform::fileprovider::ItemVersion> requestedVersion, platform::fileprovider::Request request,
        platform::fileprovider::FetchHandler completion) override;
    platform::fileprovider::ProgressPtr fetchPartialContentsForItemWithIdentifier(
        const platform::fileprovider::ItemIdentifier& identifier, platform::fileprovider::ItemVersion requestedVersion,
        platform::fileprovider::Request request, platform::fileprovider::Range minimalRange, std::int64_t alignment,
        platform::fileprovider::FetchContentsOptions options,
        platform::fileprovider::PartialFetchHandler completion) override;
    // Never fails: an identifier without a preview is answered without data.
    platform::fileprovider::ProgressPtr fetchThumbnailsForItemIdentifiers(
        std::vector<platform::fileprovider::ItemIdentifier> identifiers, platform::fileprovider::Size size,
        platform::fileprovider::ThumbnailHandler perThumbnailCompletion,
        platform::fileprovider::ErrorHandler completion) override;
    platform::fileprovider::ProgressPtr createItemBasedOnTemplate(
        platform::fileprovider::ItemPtr itemTemplate, platform::fileprovider::ItemFields fields,
        std::optional<std::string> contents, platform::fileprovider::CreateItemOptions options,
        platform::fileprovider::Request request, platform::fileprovider::ItemChangeHandler completion) override;
    platform::fileprovider::ProgressPtr modifyItem(platform::fileprovider::ItemPtr item,
                                                   platform::fileprovider::ItemVersion baseVersion,
                                                   platform::fileprovider::ItemFields changedFields,
                                                   std::optional<std::string> contents,
                                                   platform::fileprovider::ModifyItemOptions options,
                                                   platform::fileprovider::Request request,
                                                   platform::fileprovider::ItemChangeHandler completion) override;
    platform::fileprovider::ProgressPtr deleteItemWithIdentifier(const platform::fileprovider::ItemIdentifier& identifier,
                                                                 platform::fileprovider::ItemVersion baseVersion,
                                                                 platform::fileprovider::DeleteItemOptions options,
                                                                 platform::fileprovider::Request request,
                                                                 platform::fileprovider::ErrorHandler completion) override;
    platform::fileprovider::ProgressPtr performActionWithIdentifier(
        const std::string& actionIdentifier, std::vector<platform::fileprovider::ItemIdentifier> itemIdentifiers,
        platform::fileprovider::ErrorHandler completion) override;

    // ---- for the host that runs the extension ----
    // Waits until the watcher has ended `count` passes since start, the feed
    // has stopped, or `patience` seconds have passed: a caller that answers
    // once then ends (the command-line driver) answers from what every
    // account's feed says now, and no account that stopped answering holds it
    // up for long. Answers the accounts whose turn of pass `count` had not
    // ended by then, in account order; none when the passes were made.
    std::vector<std::string> waitForFeedPasses(std::int64_t count, double patience) EXCLUDES(passesLock);
    // Waits for the watcher to end; after invalidate, for a host that ends the
    // process next.
    void waitForWatcher() EXCLUDES(watcherLock);
    // Stops the background work under way and waits for it; later work does
    // not start. Fetches under way are stopped too (they answer cancelled).
    // For a host that ends the process next (the driver); the extension's
    // own end only stops it.
    void endBackground();

    // ---- for the services' store builder (backends/stores.cpp) ----
    // Files every multipart upload of a Cloudflare account's store in the
    // upload journal while it is open; nothing for other stores.
    static void fileOpenUploads(StorageProvider& store, const std::string& account);

private:
    // The lister and the preview store are parts of the extension in files
    // of their own; tests reach the state through their one peer.
    friend class Lister;
    friend class PreviewStore;
    friend class ExtensionTestPeer;  // tests/support/extension/extension_peer.hpp

    // ---- set-up and shutdown (setup.cpp) ----
    void setUp();
    // The index file's name for a domain: "/" , NUL and "%" are escaped so the
    // identifier stays one file name and distinct domains keep distinct files.
    static std::string indexFileName(std::string_view domainIdentifier);

    // ---- runtimes (runtimes.cpp) ----
    // The runtimes in account order, after reading "accounts.json" again.
    std::vector<Runtime> loadRuntimes();
    // The runtime of one account key; File Provider error -1000 when it has none.
    Runtime runtime(const std::string& key);
    // The store closures bound to one account's token source.
    static TokenFn accountToken(std::shared_ptr<TokenSource> source);
    static RefusedFn refreshToken(std::shared_ptr<TokenSource> source);
    // A key that can name files, notifications and item-key prefixes.
    static bool usableAccountKey(std::string_view key);
    // Tells Finder through the working set.
    void signalWorkingSet();

    // ---- items (items.cpp) ----
    platform::fileprovider::ProgressPtr itemProgress(const std::string& identifier,
                                                     platform::fileprovider::ItemHandler completion);
    void itemTask(const std::string& identifier, const platform::fileprovider::ItemHandler& completion);
    // Root, bin, a shown entry, or an item fetched from its account and recorded.
    Item item(const std::string& identifier);
    // Throws File Provider error -1004 while "uploads-paused.txt" is readable text.
    static void checkUploadsPaused(const std::string& what);

    // ---- change feed (feed.cpp) ----
    // The watcher task's body; holds the extension weakly until the loop starts.
    static void watch(std::weak_ptr<FileProviderExtension> weak);
    // Sends every folder again once per format number ("finder-format-told").
    void tellFinderFormat();
    // Passes 10 s apart until the task is cancelled; cancelling also ends
    // the store call under way.
    void followChanges();
    // One pass: every account's turn, each on a task of its own, so that an
    // account whose service stopped answering holds up no other.
    void feedPass();
    // Ends a pass, or the feed, for the callers waiting for passes.
    void passEnded(bool stopped) EXCLUDES(passesLock);
    // One Recently Deleted record per entry that vanished in its account.
    void recordDeletedElsewhere(const std::vector<DriveIndex::Gone>& gone);

    // ---- enumeration (lister.cpp) ----
    // The container's entries after every account behind it that the index has
    // not listed yet was read (in parallel). Fails only when every part failed.
    std::vector<DriveIndex::Shown> children(const std::string& container);
    // What children reads before it answers: the index's id of the container
    // ("" for the root), whose children in the index are then the answer.
    std::string listParts(const std::string& container);
    // Lists the parts in parallel; the failures in the order they came.
    std::vector<std::exception_ptr> listAll(const std::vector<std::pair<std::string, std::string>>& parts);
    // Reads one account's folder into the index.
    void listOne(const std::string& account, const std::string& folder);

    // ---- whole and partial contents (fetch.cpp) ----
    static constexpr std::int64_t kWholeInMemoryLimit = 33554432;  // 32 MiB: read into memory up to this
    static constexpr double kAheadMarkLifetime = 600;              // seconds a whole-file mark counts
    static constexpr std::int64_t kCachedRun = 9;                  // pieces counted when stretching an answer
    // One fetch from its look-ups to its one answer (fetch.cpp says how).
    template <class Take, class Transfer, class Done, class Answer, class Refuse>
    void serveFetch(const std::string& identifier, const char* failedLine, Take take, Transfer transfer, Done done,
                    Answer answer, Refuse refuse);
    // The item's current contents into a fresh temporary file; answers the
    // handler once, whatever happens.
    void fetchTask(const std::string& identifier, const platform::fileprovider::FetchHandler& completion);
    // At least 4 MiB from the requested range on, aligned, stretched over the
    // cached pieces that follow; answers the handler once.
    void partTask(const std::string& identifier, platform::fileprovider::Range minimal, std::int64_t alignment,
                  const platform::fileprovider::PartialFetchHandler& completion);
    // The range a partial fetch serves before stretching: never backwards and
    // never past `size`; a request that starts past the end gets (size, 0).
    static ByteRange partRange(std::int64_t location, std::int64_t length, std::int64_t alignment, std::int64_t size);
    // A fresh path in the manager's temporary folder (the process's when there
    // is none); nothing is made on disk.
    std::string tempURL();
    // Removes the item's whole-file mark; true when it was younger than 600 s.
    bool takeAheadItem(const std::string& identifier);
    bool wasAheadItem(const std::string& identifier);
    // Removes the first range mark equal to (location, length); true when there was one.
    bool takeAheadRange(const std::string& identifier, std::int64_t location, std::int64_t length);

    // ---- fetch-ahead planning (ahead.cpp) ----
    static constexpr double kFolderGate = 60;                       // seconds before a folder is planned again
    static constexpr double kSelectedGate = 60;                     // seconds before a selected file is asked again
    static constexpr std::int64_t kSmallFile = 8388608;             // 8 MiB: fetched whole up to this
    static constexpr std::int64_t kHead = 25165824;                 // 24 MiB from the start of a large file
    static constexpr std::int64_t kTail = 4194304;                  // 4 MiB at its end
    static constexpr std::int64_t kAheadBudget = 268435456;         // 256 MiB per plan
    static constexpr std::int64_t kSelectedWhole = kWholeInMemoryLimit;  // a selected file fetched whole up to this
    // Fetch-ahead's storm guard for folders a person opens: false (and
    // logged) from the fourth open within 10 s, in any extension of the process.
    bool folderOpenAllowed();
    // Plans the folder's files unless it was planned in the last 60 s.
    void fetchAheadFolder(const std::string& container, const platform::fileprovider::ItemList& items);
    // Queues the other files of the fetched item's folder for fetch-ahead,
    // as background work that holds the extension only while it plans.
    void fetchAheadSiblings(const Item& fetched);
    // A file selected in Finder: its queued jobs start now, and the file
    // itself (its head when large) is asked for unless it was in the last 60 s.
    void fetchAheadSelected(const Item& selected);
    // The jobs of one plan: small files whole, then large ones as head and
    // tail, newest first within each, until the budget is spent.
    static std::vector<AheadFeeder::Job> planJobs(const platform::fileprovider::ItemList& items);
    // Marks the planned items and queues their jobs with the feeder.
    void planAhead(const platform::fileprovider::ItemList& items,
                   const std::shared_ptr<platform::fileprovider::Manager>& manager);
    // Warms the download addresses of every account's part of the folder ("" the top).
    void warmFolder(const std::string& folder);
    void warmPart(const std::string& account, const std::string& remote);
    static void queueAhead(const std::shared_ptr<AheadFeeder>& feeder, const std::vector<AheadFeeder::Job>& jobs,
                           std::shared_ptr<platform::fileprovider::Manager> manager);
    void startAheadNow(const Item& item);
    static void requestDownload(platform::fileprovider::Manager& manager, const std::string& identifier,
                                std::optional<platform::fileprovider::Range> range,
                                platform::fileprovider::ErrorHandler completion);

    // ---- previews (preview_store.cpp) ----
    // A detached preview sweep holding the extension weakly; no entries: the whole index.
    void sweepPreviews(std::optional<std::vector<DriveIndex::Shown>> entries);

    // ---- background work (background.cpp) ----
    // Runs `work` as a detached task counted among the background work
    // (preview sweeps, address warming, fetch-ahead planning and queueing);
    // none starts once that has ended. Never throws: work that gets no task
    // is logged and dropped, never a failure of the request that asked.
    void spawnBackground(std::function<void()> work);

    // ---- thumbnails (thumbnails.cpp) ----
    static constexpr double kSelectedWidth = 512;  // points: a thumbnail this wide means a selected file
    // Answers every identifier from its own task, then completes.
    void thumbnailsTask(const std::vector<std::string>& identifiers, double width,
                        const platform::fileprovider::ProgressPtr& progress,
                        const platform::fileprovider::ThumbnailHandler& perThumbnail,
                        const platform::fileprovider::ErrorHandler& completion, double started);
    // The preview of one shown entry (none for anything else); starts
    // fetch-ahead of a file asked for at kSelectedWidth or wider.
    std::optional<std::string> thumbnailOne(const std::string& identifier, double width);

    // ---- creation (changes/entry_points.cpp, create.cpp, journal.cpp, uploads.cpp) ----
    platform::fileprovider::ProgressPtr createProgress(platform::fileprovider::ItemPtr itemTemplate,
                                                       std::optional<std::string> contents,
                                                       platform::fileprovider::CreateItemOptions options,
                                                       platform::fileprovider::ItemChangeHandler completion);
    // The whole creation; answers the handler exactly once and never throws.
    void createTask(const platform::fileprovider::ItemPtr& itemTemplate,
                    platform::fileprovider::CreateItemOptions options,
                    const platform::fileprovider::ItemChangeHandler& completion,
                    const std::optional<std::string>& contents) noexcept;
    // A new empty file (0600) under a fresh name in the process's temporary folder.
    static std::string emptyTempFile();
    static std::optional<std::int64_t> fileSize(const std::string& path);
    // The journal keys of a new file: "id:" + identifier, then
    // "file:" + parent + "/" + NFC name + "|" + size + "|" + milliseconds or "-".
    static std::vector<std::string> journalKeys(const platform::fileprovider::Item& itemTemplate,
                                                const std::string& parent, std::int64_t size);
    // Waits while another upload of the same file runs. Answers the shown
    // entry of a file already sent (the caller answers with it), also one
    // that a sender which died left in an account without filing it; or
    // nullopt: go ahead, the keys now mark this process as sending.
    std::optional<DriveIndex::Shown> consultJournal(const std::vector<std::string>& keys, const std::string& name,
                                                    std::int64_t size, const std::string& parent);
    // A file of this name and size in the parent folder's counterpart in
    // some account, as a sender that died after its upload leaves it: the
    // account, the file and the folder.
    struct LeftBehind {
        std::string account;
        RemoteItem item;
        std::string into;
    };
    std::optional<LeftBehind> leftBehind(const std::string& name, std::int64_t size, const std::string& parent);
    // The shown entry of a recorded upload, fetched from its account and
    // recorded when the index lacks it; nullopt when it is gone or at the top
    // of the bin.
    std::optional<DriveIndex::Shown> uploadedItem(const std::string& account, const std::string& remote,
                                                  const std::string& into);
    // One "upload" activity event for a progress report; never fails.
    static void noteUpload(std::int64_t sent, std::int64_t total, const std::string& eventId,
                           const std::string& name, std::int64_t bytes,
                           const std::optional<std::string>& path) noexcept;
    // Ends the multipart uploads that processes which are gone left open on
    // their endpoints; one that cannot be ended now is tried again next time.
    void abortStoppedUploads();
    // Settles the files that processes which are gone were still sending:
    // one they left in an account is filed as sent there, the others leave
    // the journal (a repeat then sends them anew).
    void settleStoppedSends();
    // The progress closure of one upload: every report goes to noteUpload.
    static UploadProgress uploadProgress(std::string eventId, std::string name, std::int64_t bytes,
                                         std::optional<std::string> path);

    // ---- modification (changes/modify.cpp, new_contents.cpp) ----
    platform::fileprovider::ProgressPtr modifyProgress(platform::fileprovider::ItemPtr item,
                                                       platform::fileprovider::ItemVersion baseVersion,
                                                       platform::fileprovider::ItemFields changedFields,
                                                       std::optional<std::string> contents,
                                                       platform::fileprovider::ItemChangeHandler completion);
    // The whole modification; answers the handler exactly once and never throws.
    void modify(const platform::fileprovider::ItemPtr& item, const platform::fileprovider::ItemChangeHandler& completion,
                platform::fileprovider::ItemFields changedFields, const std::optional<std::string>& contents,
                const platform::fileprovider::ItemVersion& baseVersion) noexcept;
    static void modifyReply(platform::fileprovider::ItemPtr item, platform::fileprovider::ItemFields fields,
                            bool shouldFetchContent, std::exception_ptr error,
                            const platform::fileprovider::ItemChangeHandler& completion);
    // The new contents of a file's one part. Null when sent (replaced, or
    // kept as the Mac's copy); otherwise the failure, already logged and
    // noted as a problem.
    std::exception_ptr newContents(const std::string& identifier, const DriveIndex::Item& part,
                                   const platform::fileprovider::Item& item,
                                   const platform::fileprovider::ItemVersion& baseVersion, const std::string& contents,
                                   bool& keptCopy) noexcept;
    // Stores the Mac's version beside the account's `current` one and records
    // both; sets `keptCopy`.
    void keepMacCopy(const RemoteItem& current, const DriveIndex::Item& part, StorageProvider& store,
                     const std::string& file, bool& keptCopy);
    // "Report (Mac copy).pdf", "notes (Mac copy)".
    static std::string macCopyName(const std::string& name);
    // A changed item the account answered, in one index turn: the local
    // mark, the item, a rebuild unless `rebuild` is false (the caller then
    // rebuilds once its other items are in). True when the shown tree changed.
    bool recordRemote(const std::string& account, const RemoteItem& remote, const std::string& parent,
                      bool rebuild = true);

    // ---- custom actions (changes/actions.cpp) ----
    // Makes the progress, starts actionTask and returns the progress at once.
    platform::fileprovider::ProgressPtr performAction(const std::string& actionIdentifier,
                                                      std::vector<std::string> ids,
                                                      platform::fileprovider::ErrorHandler completion);
    // Runs one action on shown ids; answers the handler exactly once.
    void actionTask(const std::string& actionIdentifier, const std::vector<std::string>& ids,
                    const platform::fileprovider::ProgressPtr& progress,
                    const platform::fileprovider::ErrorHandler& completion);

    // ---- account choice and folder paths (changes/placement.cpp, changes/paths.cpp) ----
    // Counts the account as full for the next 600 s.
    void markFull(const std::string& account);
    static bool stillFull(Date until, Date now) { return until > now; }
    // The runtime of the account that takes a new item in `parent` ("" for the
    // top); `tried` are accounts that already refused this item. Throws
    // Placement::NoRoom when none can take it.
    Runtime pickRuntime(std::int64_t size, const std::string& name, const std::string& parent,
                        const std::set<std::string>& tried);
    // The same, given the parent's parts (account, folder) as the index holds them.
    Runtime pickRuntime(std::int64_t size, const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& parts,
                        const std::set<std::string>& tried);
    // The account's folder among `parts`, if it has one.
    static std::optional<std::string> partIn(const std::vector<std::pair<std::string, std::string>>& parts,
                                             const std::string& account);
    // The id of the shown folder's counterpart in the account, made (with
    // the missing folders above it) when missing. One making per account and
    // folder, however many callers wait for it.
    std::string ensureFolder(const std::string& account, const std::string& folder);
    std::string makeFolderTask(const std::string& account, const std::string& folder);

    // ---- delete, Recently Deleted, put back, host requests ----
    // (changes/delete.cpp, put_back.cpp, requests.cpp; entry point in changes/entry_points.cpp)
    platform::fileprovider::ProgressPtr deleteProgress(const std::string& identifier,
                                                       platform::fileprovider::ErrorHandler completion);
    // Moves every part of the entry to its account's bin, records it in
    // Recently Deleted and forgets it; an entry of the location's bin only
    // leaves the bin. Answers the handler once.
    void deleteItem(const std::string& identifier, const platform::fileprovider::ErrorHandler& completion);
    // The deletion itself; answers the failure Finder is to get, or null.
    std::exception_ptr deleteParts(const std::string& identifier);
    // One account's copy of an entry on its way to the bin: its item key and
    // what the index held under it before anything moved.
    struct BinPiece {
        std::string key;
        std::optional<DriveIndex::Item> item;
    };
    struct Binning {
        std::vector<std::string> binned;  // keys now in their bins (notFound counts)
        std::exception_ptr failure;       // the first one
    };
    enum class OnFailure { goOn, stop };
    // Moves the pieces of shown entry `id` into their accounts' bins, one
    // after another. Its Recently Deleted record, naming every piece the
    // index held, is written first: when it cannot be, nothing moves and the
    // failure is Cocoa 512. Afterwards the record names only what was binned,
    // or is gone when nothing was. `binned` runs as each piece reaches its bin.
    Binning binPieces(const std::string& id, const std::vector<BinPiece>& pieces, OnFailure onFailure,
                      const std::function<void(const std::string& key)>& binned);
    // Puts the entry's Recently Deleted record first in "deleted.json"; the
    // entry must still be shown where it was. Nothing without items.
    void recordDeleted(const std::string& id, const std::vector<DriveIndex::Item>& items) noexcept;
    // Every part back in its account, the index and out of the bin; then the
    // record leaves "deleted.json". Throws the first failure; the copies
    // already out of their bins are indexed and leave the record then.
    void putBackRecord(const SharedGroup::Deleted& record);
    // Settles a copy just taken out of the bin into its old folder: moves it
    // there, or to `root` when that folder is gone.
    void putBack(const Runtime& rt, const SharedGroup::Deleted::Part& part, const std::string& root);
    // After a failed put back: the copies `back` took out of their bins leave
    // the record (and the last is indexed unless `lastIndexed`).
    void keepWhatCameBack(const SharedGroup::Deleted& record,
                          const std::vector<const SharedGroup::Deleted::Part*>& back, bool lastIndexed) noexcept;
    // The host application's request files, drained before change enumeration.
    void handleAppRequests() noexcept;

    // ---- problem notes (changes/problems.cpp) ----
    // "Docs/2024/report.pdf"; nullopt when the index knows no path for the parent.
    std::optional<std::string> displayPath(const std::string& name, const std::string& parent);
    // The same, given the parent's path as the index holds it.
    static std::optional<std::string> pathUnder(const std::string& name, const std::optional<std::string>& parentPath);
    // Records a failed upload in "problems.json" and logs it; nothing for a
    // failure that means the item does not exist.
    void noteProblem(std::exception_ptr error, const std::string& id, const std::string& name,
                     const std::optional<std::string>& parent, std::int64_t bytes) noexcept;

    // Runs `body` as a task and returns its progress of one unit at once.
    // With `endsWithBackground`, endBackground stops it as well: a fetch the
    // system asked for on its own (fetch-ahead) must not keep a host that
    // ends waiting on a service that stopped answering.
    platform::fileprovider::ProgressPtr runWithProgress(std::function<void()> body, bool endsWithBackground = false);

    // ---- fields, by concern ----
    const platform::fileprovider::Domain domain;
    const std::shared_ptr<platform::fileprovider::Manager> manager;  // may be null
    DriveIndex index;
    std::shared_ptr<PreviewStore> previews;  // on the container's "Previews" folder
    // Background work under way; it outlives the extension only until it sees its stop.
    struct Background {
        platform::Mutex lock;  // leaf lock
        std::condition_variable idle;
        int running GUARDED_BY(lock) = 0;
        std::stop_source stop;
    };
    const std::shared_ptr<Background> background = std::make_shared<Background>();
    std::shared_ptr<AheadFeeder> feeder = std::make_shared<AheadFeeder>();  // fetch-ahead queue

    // Watcher: written by setUp, cancelled by invalidate. Leaf lock.
    platform::Mutex watcherLock;
    std::optional<platform::Task<void>> watcher GUARDED_BY(watcherLock);

    // Passes the feed has ended, the accounts whose turn of the pass under
    // way has ended, and whether the feed stopped. `passesMade` is stopped
    // (and replaced) at the end of every pass and when the feed stops, which
    // wakes the waiters. Leaf lock.
    platform::Mutex passesLock;
    std::stop_source passesMade GUARDED_BY(passesLock);
    std::int64_t passesDone GUARDED_BY(passesLock) = 0;
    std::set<std::string> turnsEnded GUARDED_BY(passesLock);
    bool feedStopped GUARDED_BY(passesLock) = false;

    // Runtime table. Lock order: runtimesLock, then TokenSource's registry
    // lock; nothing else is taken while it is held and nothing waits under it.
    // (Not annotated against the registry lock: that one is private to
    // token_source.cpp.)
    platform::Mutex runtimesLock;
    std::map<std::string, Runtime> runtimes GUARDED_BY(runtimesLock);
    std::vector<std::string> runtimeOrder GUARDED_BY(runtimesLock);  // keys of `runtimes` in account order
    std::set<std::string> keysRefused GUARDED_BY(runtimesLock);      // unusable keys already logged
    // "accounts.json" as the table and the index's accounts were last made
    // from it, in full.
    std::optional<std::string> accountsApplied GUARDED_BY(runtimesLock);
    // One remaking of the table and the index's accounts at a time. Taken
    // before runtimesLock and the index.
    platform::Mutex accountsApplyLock ACQUIRED_BEFORE(runtimesLock);
    // The services' side, handed in before setUp (start does): the extension
    // links no backend. Without a builder no account gets a runtime.
    StoreBuilder storeBuilder;
    std::function<void()> installLogHooks;  // puts googleLogHook and oneDriveLogHook in the clients

    // Per account, how often the feed marked all its folders unlisted for a
    // new first cursor. A folder listing marks its folder listed only when
    // none of these fell between its start and its application: one read
    // before the cursor may miss a change the feed never reports. Leaf lock,
    // also taken inside index turns.
    platform::Mutex listingsLock;
    std::map<std::string, std::uint64_t> listingsForgotten GUARDED_BY(listingsLock);

    // Generation at which every folder was last sent again; written by the feed.
    std::atomic<std::int64_t> rootTouched{0};
    // When each account's bin purge last started; the feed's alone. The
    // accounts' turns run at the same time. Leaf lock.
    platform::Mutex binLock;
    std::map<std::string, Date> binEmptied GUARDED_BY(binLock);

    // Accounts marked full. Leaf lock.
    platform::Mutex fullLock;
    std::map<std::string, Date> fullUntil GUARDED_BY(fullLock);

    // Folder paths being made: one making per path. Leaf lock.
    platform::Mutex pathsLock;
    std::map<std::string, platform::Task<std::string>> pathsMaking GUARDED_BY(pathsLock);
    // New folders being created, by parent and folded name: one creation of a
    // name at a time, so two of the same name make one folder. Leaf lock.
    platform::Mutex foldersLock;
    std::map<std::string, std::shared_future<void>> foldersCreating GUARDED_BY(foldersLock);

    // Fetch-ahead marks. Leaf lock. (The recent folder opens are the
    // process's, behind a lock of their own: folderOpenTimes().)
    platform::Mutex aheadLock;
    std::map<std::string, Date> aheadAt GUARDED_BY(aheadLock);
    std::map<std::string, Date> aheadItems GUARDED_BY(aheadLock);
    std::map<std::string, std::vector<platform::fileprovider::Range>> aheadRanges GUARDED_BY(aheadLock);

    // ---- the feed's own steps (feed.cpp) ----
    // One account's turn of a feed pass; a failure is logged, cancellation passes.
    void followAccount(const Runtime& rt);
    // Marks every folder of the account as not yet listed, also for the
    // listings under way.
    void forgetListings(const std::string& key);
    std::uint64_t listingsForgottenOf(const std::string& key);
    void purgeBin(const std::string& key, StorageProvider& store);
    void storeCursor(const std::string& key, const std::string& cursor);
    void applyPage(const std::string& key, const FeedPage& page, Date start);

    // The accounts of "accounts.json"'s bytes (nullopt: could not be read);
    // nullopt when the file exists but cannot be read or decoded.
    static std::optional<std::vector<SharedGroup::Account>> decodeAccounts(const std::optional<std::string>& bytes,
                                                                           const std::string& path);
    std::vector<Runtime> currentRuntimesLocked() const REQUIRES(runtimesLock);
};

}  // namespace tarrow
