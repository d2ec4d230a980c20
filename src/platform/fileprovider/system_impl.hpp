#pragma once
// Inside of System, shared by its source files (not for other modules).
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/mutex.hpp"
#include <thread>
#include <type_traits>

#include "platform/fileprovider/observers.hpp"
#include "platform/fileprovider/replica.hpp"
#include "platform/fileprovider/system.hpp"
#include "platform/tasks.hpp"

namespace tarrow::platform::fileprovider {

struct System::Impl : std::enable_shared_from_this<System::Impl> {
    Impl(Domain d, SystemOptions o);

    Domain domain;
    SystemOptions options;
    std::shared_ptr<Contract> contract;
    Replica replica;
    std::string temporaryDirectory;
    std::shared_ptr<Manager> manager;
    std::shared_ptr<ReplicatedExtension> extension;
    // The optional protocols the extension serves (null when it does not).
    PartialContentFetching* partial = nullptr;
    Thumbnailing* thumbnailing = nullptr;
    CustomAction* actions = nullptr;

    // Background work; lock order: syncMutex before mutex.
    Mutex mutex;
    std::condition_variable cv;
    bool stopping GUARDED_BY(mutex) = false;
    bool syncWanted GUARDED_BY(mutex) = false;
    bool syncing GUARDED_BY(mutex) = false;
    int pendingDownloads GUARDED_BY(mutex) = 0;
    // Set by cancelFetches; the fetches asked of the extension, not yet taken.
    bool fetchesCancelled GUARDED_BY(mutex) = false;
    int fetchesUnderWay GUARDED_BY(mutex) = 0;
    std::vector<ItemIdentifier> signalLog GUARDED_BY(mutex);
    // Completions of working-set signals, answered by the follower when it
    // takes them up: a thread per signal would cost a wake-up per signal.
    std::vector<ErrorHandler> unanswered GUARDED_BY(mutex);
    std::vector<DownloadRequest> downloadLog GUARDED_BY(mutex);
    std::vector<std::string> errors GUARDED_BY(mutex);
    int changeCount GUARDED_BY(mutex) = 0;
    int freshCount GUARDED_BY(mutex) = 0;
    std::thread follower;

    // The working set's enumerator and anchor; one enumeration at a time.
    Mutex syncMutex ACQUIRED_BEFORE(mutex);
    std::shared_ptr<Enumerator> workingSet GUARDED_BY(syncMutex);
    std::optional<SyncAnchor> anchor GUARDED_BY(syncMutex);

    // Makes a call into the extension that hands its work to a task and
    // answers later, then runs that task here: this thread would only sleep
    // until the answer came, and a worker woken for it would cost two
    // context switches for nothing.
    template <class Call>
    static auto handOver(Call&& call) {
        CallerRuns here;
        if constexpr (std::is_void_v<std::invoke_result_t<Call>>) {
            call();
            here.run();
        } else {
            auto result = call();
            here.run();
            return result;
        }
    }

    [[noreturn]] void violate(const std::string& message) { throw contract->violation(message); }
    void noteError(const std::string& message);

    // Manager side.
    void signal(const ItemIdentifier& container, ErrorHandler completion);
    void requestDownload(const ItemIdentifier& identifier, std::optional<Range> range, ErrorHandler completion);

    // Working set.
    void followSignals();
    // Calls the completions in `unanswered` outside the critical section.
    void answerSignals() REQUIRES(mutex);
    void runSync();
    void enumerateChanges() REQUIRES(syncMutex);
    void enumerateAfresh() REQUIRES(syncMutex);
    // Every item of the container's enumerator, page after page; throws the
    // enumeration's error.
    std::vector<ItemProperties> enumerateAll(Enumerator& enumerator, const std::string& call);

    // Contents. A fetch holds a turn from its ask until its answer is taken
    // or dropped; a turn is refused once fetches are cancelled.
    class FetchTurn {
    public:
        explicit FetchTurn(Impl& impl);
        ~FetchTurn();
        FetchTurn(const FetchTurn&) = delete;
        FetchTurn& operator=(const FetchTurn&) = delete;
        // After the answer: when fetches were cancelled meanwhile, removes
        // the handed-back file and throws the user-cancelled error.
        void dropIfCancelled(const std::optional<std::string>& handedBack);

    private:
        Impl& impl_;
    };
    void fetchWhole(const ItemIdentifier& identifier, Request request);
    void fetchPart(const ItemIdentifier& identifier, Range minimal, Request request);
    ItemProperties fetched(const std::string& call, const ItemIdentifier& identifier,
                           const std::optional<std::string>& path, const ItemPtr& item,
                           const std::optional<Error>& error);
    void checkProgress(const std::string& call, const ProgressPtr& progress, std::uint64_t answeredAt);

    ItemProperties known(const ItemIdentifier& identifier) const;
    // A private copy of a person's file for the extension to read; `item`
    // gets its size.
    std::string stage(const std::string& from, ItemProperties& item);
    std::optional<ItemProperties> change(const std::string& call, ItemPtr item, ItemVersion base,
                                         ItemFields fields, std::optional<std::string> staged, bool creation,
                                         CreateItemOptions createOptions);
};

}  // namespace tarrow::platform::fileprovider
