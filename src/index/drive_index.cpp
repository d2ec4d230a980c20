// The thread-safe owner of the index state and its save schedule.
#include "index/drive_index.hpp"

#include <algorithm>
#include <charconv>

#include "platform/files.hpp"

namespace tarrow {

namespace {

std::optional<std::int64_t> readMark(const std::string& file) {
    // Never waits on a FIFO or device put in its place: start-up reads it.
    auto text = platform::files::readSmallFile(DriveIndex::markFile(file), 32);
    if (!text) return std::nullopt;
    std::int64_t mark = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), mark);
    if (ec != std::errc() || end != text->data() + text->size() || mark < 1 ||
        mark > DriveIndex::kGenerationLimit)
        return std::nullopt;
    return mark;
}

}  // namespace

DriveIndex::State DriveIndex::load(const std::string& file) {
    std::optional<State> state;
    try {
        state = State::readFile(file);
    } catch (...) {
        // Whatever went wrong, the file is one that cannot be used.
    }
    if (!state) state = State::fresh(platform::clock().now());
    if (auto mark = readMark(file); mark && state->generation < *mark) {
        state->generation = *mark;
        state->floor = std::max(state->floor, *mark);
    }
    return std::move(*state);
}

DriveIndex::DriveIndex(std::string file, Options options) : DriveIndex(file, load(file), std::move(options)) {}

DriveIndex::DriveIndex(std::string file, State state, Options options) : inner_(std::make_shared<Inner>()) {
    inner_->file = std::move(file);
    inner_->state = std::move(state);
    inner_->state.saveWanted = false;
    inner_->state.tuning = options.tuning;
    inner_->options = std::move(options);
}

DriveIndex::~DriveIndex() {
    std::vector<platform::Task<void>> saves;
    {
        platform::MutexLock lock(inner_->mutex);
        saves.swap(inner_->saves);
    }
    // A cancelled wait saves at once, so nothing scheduled is lost.
    for (auto& t : saves) t.cancel();
    for (auto& t : saves) t.wait();
    // A save no thread could be found for runs here.
    bool wanted;
    {
        platform::MutexLock lock(inner_->mutex);
        wanted = inner_->state.saveWanted;
    }
    if (wanted) runSave(inner_, 0);
    platform::MutexLock write(inner_->writeMutex);
    std::int64_t generation;
    {
        platform::MutexLock lock(inner_->mutex);
        if (inner_->savedGeneration != inner_->state.generation) return;
        generation = inner_->state.generation;
    }
    platform::files::atomicWrite(markFile(inner_->file), std::to_string(generation), 0644);
}

DriveIndex::AfterTurn::~AfterTurn() {
    const std::int64_t generation = inner->state.generation;
    // Without a thread for it now, the save stays wanted and the next turn
    // schedules it; closing the index saves it at the latest.
    if (inner->state.saveWanted && scheduleSaveLocked(inner)) inner->state.saveWanted = false;
    // Before the caller can hand out an anchor above the mark, the mark moves
    // a block past it. It moves on once half the block is used, so turns
    // seldom wait for it; the write (two syncs) is made outside the lock.
    const bool covered = generation < inner->reserved;
    if (covered && generation < inner->reserved - kGenerationBlock / 2) return;
    lock.unlock();
    reserveMark(*inner, generation, !covered);
}

void DriveIndex::reserveMark(Inner& inner, std::int64_t generation, bool wait) noexcept {
    // A turn still covered leaves the write to the turn already making it.
    if (wait) inner.markMutex.lock();
    else if (!inner.markMutex.try_lock()) return;
    writeMarkLocked(inner, generation);
    inner.markMutex.unlock();
}

void DriveIndex::writeMarkLocked(Inner& inner, std::int64_t generation) noexcept {
    {
        platform::MutexLock lock(inner.mutex);
        if (generation < inner.reserved - kGenerationBlock / 2) return;  // moved on meanwhile
    }
    const std::int64_t top = std::numeric_limits<std::int64_t>::max();
    const std::int64_t mark = generation > top - kGenerationBlock ? top : generation + kGenerationBlock;
    try {
        if (inner.options.beforeMark) inner.options.beforeMark();
        // A failed write is tried again by the next turn.
        if (!platform::files::atomicWrite(markFile(inner.file), std::to_string(mark), 0644)) return;
    } catch (...) {
        return;
    }
    platform::MutexLock lock(inner.mutex);
    inner.reserved = std::max(inner.reserved, mark);
}

bool DriveIndex::scheduleSaveLocked(const std::shared_ptr<Inner>& inner) noexcept {
    if (inner->saveScheduled) return true;
    try {
        std::erase_if(inner->saves, [](const platform::Task<void>& t) { return t.ready(); });
        // The wait counts from the change, not from when the task gets a thread.
        double deadline = platform::clock().monotonic() + kSaveDelay;
        inner->saves.push_back(platform::spawn([inner, deadline] { runSave(inner, deadline); }));
    } catch (...) {
        return false;
    }
    inner->saveScheduled = true;
    return true;
}

void DriveIndex::runSave(const std::shared_ptr<Inner>& inner, double deadline) {
    // Cancelled early: save now all the same.
    platform::clock().sleepUntil(deadline, platform::currentStop());
    // One save at a time, so a later snapshot is always written after an earlier one.
    platform::MutexLock write(inner->writeMutex);
    std::shared_ptr<State::Snapshot> snap;
    std::int64_t generation;
    {
        platform::MutexLock lock(inner->mutex);
        inner->saveScheduled = false;
        inner->state.saveWanted = false;
        try {
            snap = inner->state.snapshot();
        } catch (...) {
            return;  // the next scheduled save tries again
        }
        generation = inner->state.generation;
    }
    bool ok = false;
    try {
        if (inner->options.beforeSave) inner->options.beforeSave();
        ok = State::writeSnapshot(inner->file, *snap);
    } catch (...) {
        // Dropped like any failed save.
    }
    // The snapshot's records (a replaced table may be among them) are freed
    // here, after the turn.
    std::shared_ptr<State::Snapshot> taken = snap;
    {
        platform::MutexLock lock(inner->mutex);
        inner->state.unpin(snap);
    }
    taken.reset();
    if (ok) inner->savedGeneration = generation;
}

bool DriveIndex::saveScheduled() const {
    platform::MutexLock lock(inner_->mutex);
    return inner_->saveScheduled;
}

bool DriveIndex::isUnderRoot(std::string_view account, std::string_view remote) {
    return turn([&](State& s) { return s.isUnderRoot(account, remote); });
}
std::optional<std::string> DriveIndex::path(std::string_view id) {
    return turn([&](State& s) { return s.path(id); });
}
std::vector<DriveIndex::Shown> DriveIndex::children(std::string_view id) {
    return turn([&](State& s) { return s.children(id); });
}
std::vector<std::pair<std::string, std::string>> DriveIndex::parts(std::string_view id) {
    return turn([&](State& s) { return s.parts(id); });
}
std::optional<DriveIndex::Changes> DriveIndex::changes(std::int64_t since) {
    return turn([&](State& s) { return s.changes(since); });
}
void DriveIndex::saveSoon() {
    turn([](State& s) { s.saveSoon(); });
}
bool DriveIndex::setAccounts(const std::vector<SharedGroup::Account>& accounts) {
    return turn([&](State& s) { return s.setAccounts(accounts); });
}
bool DriveIndex::resetAccount(std::string_view account) {
    return turn([&](State& s) { return s.resetAccount(account); });
}
bool DriveIndex::applyListing(std::string_view account, std::string_view folder,
                              const std::vector<RemoteItem>& listing, Date start) {
    return turn([&](State& s) { return s.applyListing(account, folder, listing, start); });
}
std::pair<bool, std::vector<DriveIndex::Gone>> DriveIndex::applyCollectingGone(
    std::string_view account, const std::function<bool(State&)>& body) {
    return turn([&](State& s) { return s.applyCollectingGone(account, body); });
}
bool DriveIndex::setKept(const std::vector<std::string>& ids, bool keep) {
    return turn([&](State& s) { return s.setKept(ids, keep); });
}
std::optional<DriveIndex::Shown> DriveIndex::moveToBin(std::string_view id, const std::vector<std::string>& keys,
                                                       const std::vector<Shown>& copies) {
    return turn([&](State& s) { return s.moveToBin(id, keys, copies); });
}
std::vector<DriveIndex::Shown> DriveIndex::binCopies(std::string_view id) {
    return turn([&](State& s) { return s.binCopies(id); });
}
bool DriveIndex::unbin(std::string_view id) {
    return turn([&](State& s) { return s.unbin(id); });
}
bool DriveIndex::dropFromBin(const TextSet& still, double readAt) {
    return turn([&](State& s) { return s.dropFromBin(still, readAt); });
}
void DriveIndex::forget(const std::vector<std::string>& keys) {
    turn([&](State& s) { s.forget(keys); });
}
std::int64_t DriveIndex::resendFolders() {
    return turn([](State& s) { return s.resendFolders(); });
}

}  // namespace tarrow
