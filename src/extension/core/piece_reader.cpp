#include "extension/core/piece_reader.hpp"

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

void PieceReader::keep(const std::string& key, Bytes data) {
    std::lock_guard g(state_->lock);
    state_->keepLocked(key, std::move(data));
}

std::shared_future<PieceReader::Bytes> PieceReader::request(const std::string& remote, const std::string& revision,
                                                            std::int64_t index, std::int64_t size, bool counted) {
    if (index < 0 || size <= 0 || index > (size - 1) / P)
        throw std::invalid_argument("piece " + std::to_string(index) + " lies outside a file of " +
                                    std::to_string(size) + " bytes");
    const auto key = pieceKey(remote, revision, index);
    auto promise = std::make_shared<std::promise<Bytes>>();
    std::shared_future<Bytes> future;
    {
        std::lock_guard g(state_->lock);
        auto& s = *state_;
        ++s.tick;
        if (counted) ++s.stats.asked;
        if (auto hit = s.cache.find(key); hit != s.cache.end()) {
            if (counted) ++s.stats.hits;
            s.byTick.erase(hit->second.used);
            hit->second.used = s.tick;
            s.byTick.emplace(s.tick, key);
            promise->set_value(hit->second.data);
            return promise->get_future().share();
        }
        if (auto joined = s.inflight.find(key); joined != s.inflight.end()) {
            if (counted) ++s.stats.joined;
            return joined->second;
        }
        ++s.stats.reads;
        future = promise->get_future().share();
        s.inflight.emplace(key, future);
    }
    const std::int64_t lower = index * P;
    const std::int64_t upper = size - lower < P ? size : lower + P;
    // Not a child of the caller: the piece is worth keeping even when the
    // caller stops waiting. Only this task removes the key it registered.
    platform::spawn([state = state_, key, remote, lower, upper, promise] {
        try {
            auto bytes = state->store->read(remote, ByteRange{lower, upper});
            // A short (or long) answer written as a whole piece would corrupt
            // every file that later reads it from the cache.
            if (static_cast<std::int64_t>(bytes.size()) != upper - lower)
                throw StorageFailure(StorageFailure::Kind::other, 0, "wrongLength");
            auto data = std::make_shared<const std::string>(std::move(bytes));
            {
                std::lock_guard g(state->lock);
                state->keepLocked(key, data);
                state->inflight.erase(key);
            }
            promise->set_value(std::move(data));
        } catch (...) {
            {
                std::lock_guard g(state->lock);
                state->inflight.erase(key);
            }
            promise->set_exception(std::current_exception());
        }
    });
    return future;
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
        out.writeAt(writeStart, std::string_view(bytes).substr(static_cast<std::size_t>(writeStart - pieceStart),
                                                               static_cast<std::size_t>(writeEnd - writeStart)));
    }

    if (readAhead) {
        const std::int64_t lastOfFile = (size - 1) / P;
        // Started, never waited for; a failure shows when someone asks for that piece.
        for (std::int64_t i = last + 1; i <= std::min(last + kReadAhead, lastOfFile); ++i)
            (void)request(remote, revision, i, size, false);
    }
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
    return state_->stats;
}

}  // namespace tarrow
