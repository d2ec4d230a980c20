#pragma once
// One account's piece cache: 4 MiB pieces of remote files read through the
// account's store, each read once however many callers want it at the same
// time, the recently used ones kept in memory up to a byte limit.
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/memory.hpp"
#include "shared/records.hpp"
#include "shared/storage_provider.hpp"

namespace tarrow {

class PieceReader {
public:
    static constexpr std::int64_t kPieceSize = 4194304;       // 4 MiB
    static constexpr std::int64_t kDefaultLimit = 402653184;  // 384 MiB
    static constexpr std::int64_t kReadAhead = 5;             // pieces started after a fill
    // Read-ahead store reads under way at once; the rest wait their turn, so
    // guesses never crowd out the connections a caller's own piece needs.
    static constexpr int kReadAheadReads = 2;
    // A piece's bytes on pages of their own, so an evicted piece leaves the
    // process's memory once no caller holds it.
    using Bytes = std::shared_ptr<const platform::PageBuffer>;

    explicit PieceReader(std::shared_ptr<StorageProvider> store, std::int64_t limit = kDefaultLimit);

    const std::shared_ptr<StorageProvider>& store() const;
    std::int64_t limit() const;

    // remote "@" revision "#" index.
    static std::string pieceKey(const std::string& remote, const std::string& revision, std::int64_t index);

    // The bytes of one piece; the piece must start inside the file. A read is
    // a task of its own: a caller that gives up does not stop it, and its
    // piece is still kept. A failed read reaches every waiter and is not kept.
    Bytes piece(const std::string& remote, const std::string& revision, std::int64_t index, std::int64_t size);
    // Stores a piece, then evicts the least recently stored or hit pieces
    // while the cache holds more than the limit.
    void keep(const std::string& key, Bytes data);
    // Leaves every byte of lower ..< upper in `file` at its own offset (the
    // file is made when missing; other bytes in it stay). With readAhead the
    // next pieces, up to kReadAhead, are read without being waited for,
    // kReadAheadReads at a time; one that a caller asks for meanwhile is read
    // at once.
    // Throws std::invalid_argument for a range that runs backwards or leaves the file.
    void fill(const std::string& remote, std::int64_t size, const std::string& revision, ByteRange range,
              const std::string& file, bool readAhead);

    // Whether a piece is in the cache now.
    bool cached(const std::string& key) const;
    // Pieces from `first` on, at most to `last` and at most `most` of them,
    // that are in the cache without a gap, counted under one look.
    std::int64_t cachedRun(const std::string& remote, const std::string& revision, std::int64_t first,
                           std::int64_t last, std::int64_t most) const;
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
    };
    Stats stats() const;

private:
    // One store read of a piece.
    struct Read {
        std::string key, remote;
        std::int64_t lower = 0, upper = 0;
        bool ahead = false;  // holds a read-ahead turn
        std::shared_ptr<std::promise<Bytes>> promise;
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
        mutable std::mutex lock;
        std::map<std::string, Entry> cache;
        std::map<std::uint64_t, std::string> byTick;  // cache keys by their last tick
        std::int64_t used = 0;
        std::uint64_t tick = 0;
        std::map<std::string, std::shared_future<Bytes>> inflight;
        // Read-ahead pieces not started yet, oldest first, and how many
        // read-ahead reads are under way.
        std::deque<Read> ahead;
        int aheadRunning = 0;
        Stats stats;

        void keepLocked(const std::string& key, Bytes data);
        // Marks a cached piece as used at the current tick.
        void touchLocked(std::map<std::string, Entry>::iterator hit);
        // Registers the read of a piece that is neither cached nor under way.
        Read startLocked(Read read);
        // Read-ahead reads whose turn has come.
        std::vector<Read> aheadTurnLocked();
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
