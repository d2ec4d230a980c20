#pragma once
// One account's piece cache: 4 MiB pieces of remote files read through the
// account's store, each read once however many callers want it at the same
// time, the recently used ones kept in memory up to a byte limit.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/memory.hpp"
#include "platform/mutex.hpp"
#include "shared/records.hpp"
#include "shared/storage_provider.hpp"

namespace tarrow {

class PieceReader {
public:
    static constexpr std::int64_t kPieceSize = 4194304;       // 4 MiB
    static constexpr std::int64_t kDefaultLimit = 402653184;  // 384 MiB
    static constexpr std::int64_t kReadAhead = 5;             // pieces started after a fill
    // Read-ahead pieces that wait at most; the guesses of the newest place go
    // first and push the oldest out, so a person who seeks often never waits
    // behind reads for places already left.
    static constexpr std::size_t kReadAheadQueued = 2 * kReadAhead;
    // Read-ahead store reads under way at once; the rest wait their turn, so
    // guesses never crowd out the connections a caller's own piece needs.
    static constexpr int kReadAheadReads = 2;
    // A piece's bytes on pages of their own, so an evicted piece leaves the
    // process's memory once no caller holds it.
    using Bytes = std::shared_ptr<const platform::PageBuffer>;

    explicit PieceReader(std::shared_ptr<StorageProvider> store, std::int64_t limit = kDefaultLimit);

    const std::shared_ptr<StorageProvider>& store() const;
    std::int64_t limit() const;

    // remote "@" revision "#" index; a file without a revision text gets
    // remote "@#" index "+" size, so a file that grew or shrank meets none of
    // its older pieces (a change of the same size cannot be told apart).
    static std::string pieceKey(const std::string& remote, const std::string& revision, std::int64_t index,
                                std::int64_t size);
    // The byte count of piece `index` of a file of `size` bytes.
    static std::int64_t pieceLength(std::int64_t index, std::int64_t size);

    // The bytes of one piece; the piece must start inside the file. A read is
    // a task of its own: a caller that gives up does not stop it, and its
    // piece is still kept. A failed read reaches every waiter and is not kept.
    // A cached piece or a read under way of another length than this size
    // gives is not taken: the piece is read again.
    Bytes piece(const std::string& remote, const std::string& revision, std::int64_t index, std::int64_t size);
    // Stores a piece, then evicts the least recently stored or hit pieces
    // while the cache holds more than the limit.
    void keep(const std::string& key, Bytes data);
    // Leaves every byte of lower ..< upper in `file` at its own offset (the
    // file is made when missing, before anything is read; other bytes in it
    // stay). Each piece is written as it arrives; the first failure that
    // arrives ends the fill, the pieces still coming are kept all the same.
    // With readAhead the next pieces, up to kReadAhead, are read without
    // being waited for, kReadAheadReads at a time; one that a caller asks for
    // meanwhile is read at once.
    // Throws std::invalid_argument for a range that runs backwards or leaves the file.
    void fill(const std::string& remote, std::int64_t size, const std::string& revision, ByteRange range,
              const std::string& file, bool readAhead);

    // Whether a piece is in the cache now.
    bool cached(const std::string& key) const;
    // Pieces of a file of `size` bytes from `first` on, at most to its last
    // piece and at most `most` of them, that are in the cache whole without a
    // gap, counted under one look.
    std::int64_t cachedRun(const std::string& remote, const std::string& revision, std::int64_t size,
                           std::int64_t first, std::int64_t most) const;
    // Bytes the cache holds now.
    std::int64_t used() const;

    // What the pieces asked for by fills and piece() met (read-ahead not
    // counted), and the store reads started in all.
    struct Stats {
        std::int64_t asked = 0;
        std::int64_t hits = 0;    // in the cache
        std::int64_t joined = 0;  // already being read
        std::int64_t reads = 0;
        std::int64_t aheadWaiting = 0;  // read-ahead pieces now waiting for their turn
        std::int64_t aheadRunning = 0;  // read-ahead reads under way
    };
    Stats stats() const;

private:
    // One store read of a piece.
    struct Read {
        std::string key, remote;
        std::int64_t lower = 0, upper = 0;
        bool ahead = false;  // holds a read-ahead turn
        // Registered in `inflight` (a read of another length for the same key is not).
        bool shared = true;
        std::shared_ptr<std::promise<Bytes>> promise;
        std::shared_future<Bytes> answer;  // of the promise
    };
    struct Entry {
        Bytes data;
        std::uint64_t used = 0;
    };
    // Shared with the read tasks, which outlive a caller and may outlive the reader.
    struct State {
        std::shared_ptr<StorageProvider> store;
        std::int64_t limit = 0;
        // Guards every field below; leaf lock, never held across a read or a wait.
        mutable platform::Mutex lock;
        std::map<std::string, Entry> cache GUARDED_BY(lock);
        std::map<std::uint64_t, std::string> byTick GUARDED_BY(lock);  // cache keys by their last tick
        std::int64_t used GUARDED_BY(lock) = 0;
        std::uint64_t tick GUARDED_BY(lock) = 0;
        struct InFlight {
            std::shared_future<Bytes> bytes;
            std::int64_t length = 0;
        };
        std::map<std::string, InFlight> inflight GUARDED_BY(lock);
        // Told after every read's end, so a fill waits for whichever of its
        // pieces comes first (or for its caller's stop).
        std::condition_variable_any arrived;
        // Read-ahead pieces not started yet, next to start first, and how
        // many read-ahead reads are under way.
        std::deque<Read> ahead GUARDED_BY(lock);
        int aheadRunning GUARDED_BY(lock) = 0;
        Stats stats GUARDED_BY(lock);

        void keepLocked(const std::string& key, Bytes data) REQUIRES(lock);
        void dropLocked(std::map<std::string, Entry>::iterator entry) REQUIRES(lock);
        // Marks a cached piece as used at the current tick.
        void touchLocked(std::map<std::string, Entry>::iterator hit) REQUIRES(lock);
        // Registers the read of a piece that is neither cached nor under way.
        Read startLocked(Read read) REQUIRES(lock);
        // Read-ahead reads whose turn has come.
        std::vector<Read> aheadTurnLocked() REQUIRES(lock);
    };

    // The piece's read: from the cache, joined, or started now. Never blocks.
    std::shared_future<Bytes> request(const std::string& remote, const std::string& revision, std::int64_t index,
                                      std::int64_t size, bool counted);
    void startReadAhead(const std::string& remote, const std::string& revision, std::int64_t first, std::int64_t last,
                   std::int64_t size);
    // Runs registered reads, each as a task of its own.
    static void launch(const std::shared_ptr<State>& state, std::vector<Read> reads);

    std::shared_ptr<State> state_;
};

}  // namespace tarrow
