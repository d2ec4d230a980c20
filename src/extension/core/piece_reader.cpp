#include "extension/core/piece_reader.hpp"

#include <algorithm>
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

std::string PieceReader::pieceKey(const std::string& remote, const std::string& revision, std::int64_t index) {
    return remote + "@" + revision + "#" + std::to_string(index);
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
    while (used > limit && !byTick.empty()) {
        auto oldest = byTick.begin();
        auto entry = cache.find(oldest->second);
        used -= static_cast<std::int64_t>(entry->second.data->size());
        cache.erase(entry);
        byTick.erase(oldest);
    }
}

void PieceReader::State::touchLocked(std::map<std::string, Entry>::iterator hit) {
    byTick.erase(hit->second.used);
    hit->second.used = tick;
    byTick.emplace(tick, hit->first);
}

void PieceReader::keep(const std::string& key, Bytes data) {
    std::lock_guard g(state_->lock);
    state_->keepLocked(key, std::move(data));
}

PieceReader::Read PieceReader::State::startLocked(Read read) {
    // A piece someone asks for is read now, not when its read-ahead turn comes.
    if (!read.ahead) std::erase_if(ahead, [&](const Read& queued) { return queued.key == read.key; });
    ++stats.reads;
    if (read.ahead) ++aheadRunning;
    read.promise = std::make_shared<std::promise<Bytes>>();
    inflight.emplace(read.key, read.promise->get_future().share());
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
                std::lock_guard g(state->lock);
                if (data) state->keepLocked(read.key, data);
                state->inflight.erase(read.key);
                if (read.ahead) --state->aheadRunning;
                next = state->aheadTurnLocked();
            }
            if (failure) read.promise->set_exception(failure);
            else read.promise->set_value(std::move(data));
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
    const auto key = pieceKey(remote, revision, index);
    std::vector<Read> started;
    std::shared_future<Bytes> future;
    {
        std::lock_guard g(state_->lock);
        auto& s = *state_;
        ++s.tick;
        if (counted) ++s.stats.asked;
        if (auto hit = s.cache.find(key); hit != s.cache.end()) {
            if (counted) ++s.stats.hits;
            s.touchLocked(hit);
            std::promise<Bytes> ready;
            ready.set_value(hit->second.data);
            return ready.get_future().share();
        }
        if (auto joined = s.inflight.find(key); joined != s.inflight.end()) {
            if (counted) ++s.stats.joined;
            return joined->second;
        }
        const std::int64_t lower = index * P;
        started.push_back(s.startLocked(Read{key, remote, lower, std::min(size, lower + P), false, {}}));
        future = s.inflight.at(key);
    }
    launch(state_, std::move(started));
    return future;
}

void PieceReader::startReadAhead(const std::string& remote, const std::string& revision, std::int64_t first,
                                 std::int64_t last, std::int64_t size) {
    std::vector<Read> turn;
    {
        std::lock_guard g(state_->lock);
        auto& s = *state_;
        for (std::int64_t i = first; i <= last; ++i) {
            const auto key = pieceKey(remote, revision, i);
            ++s.tick;
            if (auto hit = s.cache.find(key); hit != s.cache.end()) {
                s.touchLocked(hit);
                continue;
            }
            if (s.inflight.count(key) ||
                std::any_of(s.ahead.begin(), s.ahead.end(), [&](const Read& r) { return r.key == key; }))
                continue;
            s.ahead.push_back(Read{key, remote, i * P, std::min(size, i * P + P), true, {}});
        }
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
    const std::int64_t first = lower / P, last = (upper - 1) / P;
    std::vector<std::shared_future<Bytes>> reads;
    for (std::int64_t i = first; i <= last; ++i) reads.push_back(request(remote, revision, i, size, true));
    std::vector<Bytes> pieces;
    for (auto& read : reads) pieces.push_back(read.get());

    platform::files::FileWriter out(file, platform::files::FileWriter::Open::keep);
    for (std::int64_t i = first; i <= last; ++i) {
        const auto& bytes = *pieces[static_cast<std::size_t>(i - first)];
        const std::int64_t pieceStart = i * P;
        const std::int64_t writeStart = std::max(lower, pieceStart);
        const std::int64_t writeEnd = std::min(upper, pieceStart + static_cast<std::int64_t>(bytes.size()));
        if (writeStart >= writeEnd) continue;
        out.writeAt(writeStart, bytes.view().substr(static_cast<std::size_t>(writeStart - pieceStart),
                                                               static_cast<std::size_t>(writeEnd - writeStart)));
    }

    // Never waited for; a failure shows when someone asks for that piece.
    const std::int64_t lastOfFile = (size - 1) / P;
    if (readAhead && last < lastOfFile)
        startReadAhead(remote, revision, last + 1, std::min(last + kReadAhead, lastOfFile), size);
}

bool PieceReader::cached(const std::string& key) const {
    std::lock_guard g(state_->lock);
    return state_->cache.count(key) > 0;
}

std::int64_t PieceReader::cachedRun(const std::string& remote, const std::string& revision, std::int64_t first,
                                    std::int64_t last, std::int64_t most) const {
    std::lock_guard g(state_->lock);
    std::int64_t n = 0;
    for (std::int64_t i = first; i <= last && n < most; ++i, ++n)
        if (!state_->cache.count(pieceKey(remote, revision, i))) break;
    return n;
}

std::int64_t PieceReader::used() const {
    std::lock_guard g(state_->lock);
    return state_->used;
}

PieceReader::Stats PieceReader::stats() const {
    std::lock_guard g(state_->lock);
    auto stats = state_->stats;
    stats.aheadWaiting = static_cast<std::int64_t>(state_->ahead.size());
    return stats;
}

}  // namespace tarrow
