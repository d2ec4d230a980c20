#include "extension/core/piece_reader.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "platform/file_writer.hpp"
#include "platform/tasks.hpp"

namespace tarrow {

namespace {
constexpr std::int64_t P = PieceReader::kPieceSize;
}

PieceReader::PieceReader(std::shared_ptr<StorageProvider> store, std::int64_t limit)
    : state_(std::make_shared<State>()) {
    state_->store = std::move(store);
    state_->limit = limit;
}

const std::shared_ptr<StorageProvider>& PieceReader::store() const { return state_->store; }
std::int64_t PieceReader::limit() const { return state_->limit; }

std::string PieceReader::pieceKey(const std::string& remote, const std::string& revision, std::int64_t index,
                                  std::int64_t size) {
    if (revision.empty()) return remote + "@#" + std::to_string(index) + "+" + std::to_string(size);
    return remote + "@" + revision + "#" + std::to_string(index);
}

std::int64_t PieceReader::pieceLength(std::int64_t index, std::int64_t size) {
    return std::max<std::int64_t>(0, std::min(P, size - index * P));
}

void PieceReader::State::keepLocked(const std::string& key, Bytes data) {
    ++tick;
    const auto bytes = static_cast<std::int64_t>(data->size());
    if (auto old = cache.find(key); old != cache.end()) {
        used -= static_cast<std::int64_t>(old->second.data->size());
        byTick.erase(old->second.used);
        cache.erase(old);
    }
    cache.emplace(key, Entry{std::move(data), tick});
    byTick.emplace(tick, key);
    used += bytes;
    while (used > limit && !byTick.empty()) dropLocked(cache.find(byTick.begin()->second));
}

void PieceReader::State::dropLocked(std::map<std::string, Entry>::iterator entry) {
    used -= static_cast<std::int64_t>(entry->second.data->size());
    byTick.erase(entry->second.used);
    cache.erase(entry);
}

void PieceReader::State::touchLocked(std::map<std::string, Entry>::iterator hit) {
    byTick.erase(hit->second.used);
    hit->second.used = tick;
    byTick.emplace(tick, hit->first);
}

void PieceReader::keep(const std::string& key, Bytes data) {
    platform::MutexLock g(state_->lock);
    state_->keepLocked(key, std::move(data));
}

PieceReader::Read PieceReader::State::startLocked(Read read) {
    // A piece someone asks for is read now, not when its read-ahead turn comes.
    if (!read.ahead) std::erase_if(ahead, [&](const Read& queued) { return queued.key == read.key; });
    ++stats.reads;
    if (read.ahead) ++aheadRunning;
    read.promise = std::make_shared<std::promise<Bytes>>();
    read.answer = read.promise->get_future().share();
    if (read.shared) inflight.emplace(read.key, InFlight{read.answer, read.upper - read.lower});
    return read;
}

std::vector<PieceReader::Read> PieceReader::State::aheadTurnLocked() {
    std::vector<Read> turn;
    while (aheadRunning < kReadAheadReads && !ahead.empty()) {
        Read next = std::move(ahead.front());
        ahead.pop_front();
        if (cache.count(next.key) || inflight.count(next.key)) continue;
        turn.push_back(startLocked(std::move(next)));
    }
    return turn;
}

void PieceReader::launch(const std::shared_ptr<State>& state, std::vector<Read> reads) {
    for (auto& read : reads) {
        // Only the read's own task (or this, when no task can be made) removes
        // the key it registered, and every read-ahead turn taken is given back.
        auto finish = [state, read](std::exception_ptr failure, Bytes data) {
            std::vector<Read> next;
            {
                platform::MutexLock g(state->lock);
                if (data) state->keepLocked(read.key, data);
                if (read.shared) state->inflight.erase(read.key);
                if (read.ahead) --state->aheadRunning;
                next = state->aheadTurnLocked();
            }
            if (failure) read.promise->set_exception(failure);
            else read.promise->set_value(std::move(data));
            // Taken and let go after the answer is set: a fill that looked at
            // its pieces under the lock is asleep by now and hears this.
            { platform::MutexLock g(state->lock); }
            state->arrived.notify_all();
            launch(state, std::move(next));
        };
        try {
            // Not a child of the caller: the piece is worth keeping even when
            // the caller stops waiting.
            platform::spawn([state, read, finish] {
                Bytes data;
                try {
                    // The store fills the whole piece or fails: a short piece kept
                    // as whole would corrupt every file that later reads it.
                    auto bytes = std::make_shared<platform::PageBuffer>(static_cast<std::size_t>(read.upper - read.lower));
                    state->store->readInto(read.remote, ByteRange{read.lower, read.upper}, bytes->span());
                    data = std::move(bytes);
                } catch (...) {
                    finish(std::current_exception(), nullptr);
                    return;
                }
                finish(nullptr, std::move(data));
            });
        } catch (...) {
            finish(std::current_exception(), nullptr);
        }
    }
}

std::shared_future<PieceReader::Bytes> PieceReader::request(const std::string& remote, const std::string& revision,
                                                            std::int64_t index, std::int64_t size, bool counted) {
    if (index < 0 || size <= 0 || index > (size - 1) / P)
        throw std::invalid_argument("piece " + std::to_string(index) + " lies outside a file of " +
                                    std::to_string(size) + " bytes");
    const auto key = pieceKey(remote, revision, index, size);
    const std::int64_t length = pieceLength(index, size);
    std::vector<Read> started;
    std::shared_future<Bytes> future;
    {
        auto& s = *state_;
        platform::MutexLock g(s.lock);
        ++s.tick;
        if (counted) ++s.stats.asked;
        if (auto hit = s.cache.find(key); hit != s.cache.end()) {
            // A piece of another length is of another version of the file:
            // written as this one, it would leave bytes of the range unwritten.
            if (static_cast<std::int64_t>(hit->second.data->size()) == length) {
                if (counted) ++s.stats.hits;
                s.touchLocked(hit);
                std::promise<Bytes> ready;
                ready.set_value(hit->second.data);
                return ready.get_future().share();
            }
            s.dropLocked(hit);
        }
        bool shared = true;
        if (auto joined = s.inflight.find(key); joined != s.inflight.end()) {
            if (joined->second.length == length) {
                if (counted) ++s.stats.joined;
                return joined->second.bytes;
            }
            shared = false;  // that read stays the key's; this one only answers its caller
        }
        const std::int64_t lower = index * P;
        Read read = s.startLocked(Read{key, remote, lower, lower + length, false, shared, {}, {}});
        future = read.answer;
        started.push_back(std::move(read));
    }
    launch(state_, std::move(started));
    return future;
}

void PieceReader::startReadAhead(const std::string& remote, const std::string& revision, std::int64_t first,
                                 std::int64_t last, std::int64_t size) {
    std::vector<Read> turn;
    {
        auto& s = *state_;
        platform::MutexLock g(s.lock);
        std::vector<Read> guesses;
        for (std::int64_t i = first; i <= last; ++i) {
            const auto key = pieceKey(remote, revision, i, size);
            ++s.tick;
            if (auto hit = s.cache.find(key); hit != s.cache.end()) {
                s.touchLocked(hit);
                continue;
            }
            if (s.inflight.count(key)) continue;
            guesses.push_back(Read{key, remote, i * P, i * P + pieceLength(i, size), true, true, {}, {}});
        }
        // The newest place first, in its own order; a guess made again moves up
        // with it, and what no longer fits is the oldest.
        std::erase_if(s.ahead, [&](const Read& queued) {
            return std::any_of(guesses.begin(), guesses.end(), [&](const Read& r) { return r.key == queued.key; });
        });
        s.ahead.insert(s.ahead.begin(), std::make_move_iterator(guesses.begin()),
                       std::make_move_iterator(guesses.end()));
        if (s.ahead.size() > kReadAheadQueued) s.ahead.resize(kReadAheadQueued);
        turn = s.aheadTurnLocked();
    }
    launch(state_, std::move(turn));
}

PieceReader::Bytes PieceReader::piece(const std::string& remote, const std::string& revision, std::int64_t index,
                                      std::int64_t size) {
    return request(remote, revision, index, size, true).get();
}

void PieceReader::fill(const std::string& remote, std::int64_t size, const std::string& revision, ByteRange range,
                       const std::string& file, bool readAhead) {
    const auto [lower, upper] = range;
    if (lower < 0 || upper < lower || upper > size)
        throw std::invalid_argument("range " + std::to_string(lower) + "..<" + std::to_string(upper) +
                                    " lies outside a file of " + std::to_string(size) + " bytes");
    if (lower == upper) {
        platform::files::FileWriter(file, platform::files::FileWriter::Open::truncate);
        return;
    }
    // Made before anything is read, so a fill that fails leaves its file to
    // the caller either way.
    platform::files::FileWriter out(file, platform::files::FileWriter::Open::keep);
    const std::int64_t first = lower / P, last = (upper - 1) / P;
    std::vector<std::pair<std::int64_t, std::shared_future<Bytes>>> waiting;
    for (std::int64_t i = first; i <= last; ++i) waiting.emplace_back(i, request(remote, revision, i, size, true));
    auto writePiece = [&](std::int64_t i, const Bytes& piece) {
        const std::int64_t pieceStart = i * P;
        if (static_cast<std::int64_t>(piece->size()) != pieceLength(i, size))
            throw StorageFailure(StorageFailure::Kind::other, 0, "wrongLength");
        const std::int64_t writeStart = std::max(lower, pieceStart);
        const std::int64_t writeEnd = std::min(upper, pieceStart + pieceLength(i, size));
        out.writeAt(writeStart, piece->view().substr(static_cast<std::size_t>(writeStart - pieceStart),
                                                     static_cast<std::size_t>(writeEnd - writeStart)));
    };
    const auto isReady = [](const std::shared_future<Bytes>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    while (!waiting.empty()) {
        auto ready = std::find_if(waiting.begin(), waiting.end(), [&](const auto& w) { return isReady(w.second); });
        if (ready == waiting.end()) {
            platform::UniqueLock g(state_->lock);
            // A caller that stops gives up waiting; the reads go on and keep their pieces.
            const bool arrived = state_->arrived.wait(g.native(), platform::currentStop(), [&] {
                return std::any_of(waiting.begin(), waiting.end(), [&](const auto& w) { return isReady(w.second); });
            });
            if (!arrived) throw platform::Cancelled();
            continue;
        }
        const auto [i, piece] = std::move(*ready);
        waiting.erase(ready);
        writePiece(i, piece.get());  // a failed piece ends the fill here
    }

    // Never waited for; a failure shows when someone asks for that piece.
    const std::int64_t lastOfFile = (size - 1) / P;
    if (readAhead && last < lastOfFile)
        startReadAhead(remote, revision, last + 1, std::min(last + kReadAhead, lastOfFile), size);
}

bool PieceReader::cached(const std::string& key) const {
    platform::MutexLock g(state_->lock);
    return state_->cache.count(key) > 0;
}

std::int64_t PieceReader::cachedRun(const std::string& remote, const std::string& revision, std::int64_t size,
                                    std::int64_t first, std::int64_t most) const {
    platform::MutexLock g(state_->lock);
    std::int64_t n = 0;
    for (std::int64_t i = first; size > 0 && i <= (size - 1) / P && n < most; ++i, ++n) {
        auto hit = state_->cache.find(pieceKey(remote, revision, i, size));
        if (hit == state_->cache.end() || static_cast<std::int64_t>(hit->second.data->size()) != pieceLength(i, size))
            break;
    }
    return n;
}

std::int64_t PieceReader::used() const {
    platform::MutexLock g(state_->lock);
    return state_->used;
}

PieceReader::Stats PieceReader::stats() const {
    platform::MutexLock g(state_->lock);
    auto stats = state_->stats;
    stats.aheadWaiting = static_cast<std::int64_t>(state_->ahead.size());
    stats.aheadRunning = state_->aheadRunning;
    return stats;
}

}  // namespace tarrow
