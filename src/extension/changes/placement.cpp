#include "extension/changes/placement.hpp"

#include <limits>

#include "extension/core/extension.hpp"
#include "platform/clock.hpp"

namespace tarrow {

namespace Placement {

namespace {

constexpr std::int64_t kGiB = 1'073'741'824;
constexpr std::int64_t kReserveStepsUp = 50 * kGiB;
constexpr std::int64_t kNoFreeReported = std::numeric_limits<std::int64_t>::max();

std::int64_t reserveFor(std::int64_t free) { return free < kReserveStepsUp ? kGiB : free / 50; }

// Free space comes from the host application: a value near the smallest
// 64-bit number must not wrap round into a huge one and so seem to fit.
bool roomFor(std::int64_t free, std::int64_t size) {
    std::int64_t room = 0;
    if (__builtin_sub_overflow(free, reserveFor(free), &room)) return false;
    return room >= size;
}

bool fits(const Candidate& c, std::int64_t size, const std::string& name) {
    if (c.limits.maxFileSize < size) return false;
    if (c.limits.refuses(name)) return false;
    return !c.free || roomFor(*c.free, size);
}

}  // namespace

std::optional<std::string> choose(std::int64_t size, const std::string& name,
                                  const std::vector<std::string>& preferred,
                                  const std::vector<Candidate>& candidates, const std::set<std::string>& excluded) {
    std::vector<const Candidate*> available;
    for (const auto& c : candidates)
        if (!excluded.contains(c.key)) available.push_back(&c);

    std::vector<const Candidate*> fitting;
    for (const Candidate* c : available)
        if (fits(*c, size, name)) fitting.push_back(c);

    for (const auto& key : preferred)
        for (const Candidate* c : fitting)
            if (c->key == key) return c->key;

    const Candidate* best = nullptr;
    for (const Candidate* c : fitting)
        if (!best || c->free.value_or(kNoFreeReported) > best->free.value_or(kNoFreeReported)) best = c;
    if (best) return best->key;

    for (const Candidate* c : available)
        if (c->noLimit && c->limits.maxFileSize >= size && !c->limits.refuses(name)) return c->key;
    return std::nullopt;
}

Problems::Why whyNoRoom(std::int64_t size, const std::string& name, const std::vector<Candidate>& candidates) {
    bool anyNamed = false;
    for (const auto& c : candidates) {
        if (c.limits.refuses(name)) continue;
        anyNamed = true;
        if (c.limits.maxFileSize >= size) return Problems::Why::full;
    }
    if (candidates.empty()) return Problems::Why::full;
    return anyNamed ? Problems::Why::tooBig : Problems::Why::nameRefused;
}

}  // namespace Placement

namespace {
constexpr double kFullFor = 600;
}

void FileProviderExtension::markFull(const std::string& account) {
    Date until = platform::clock().now() + kFullFor;
    platform::MutexLock g(fullLock);
    fullUntil[account] = until;
}

FileProviderExtension::Runtime FileProviderExtension::pickRuntime(std::int64_t size, const std::string& name,
                                                                  const std::string& parent,
                                                                  const std::set<std::string>& tried) {
    return pickRuntime(size, name, index.parts(parent), tried);
}

FileProviderExtension::Runtime FileProviderExtension::pickRuntime(
    std::int64_t size, const std::string& name, const std::vector<std::pair<std::string, std::string>>& parts,
    const std::set<std::string>& tried) {
    std::set<std::string> excluded = tried;
    {
        platform::MutexLock g(fullLock);
        Date now = platform::clock().now();
        for (const auto& [account, until] : fullUntil)
            if (stillFull(until, now)) excluded.insert(account);
    }

    auto current = loadRuntimes();
    std::vector<std::string> preferred;
    for (const auto& part : parts) preferred.push_back(part.first);

    std::vector<Placement::Candidate> candidates;
    candidates.reserve(current.size());
    for (const auto& rt : current) {
        Placement::Candidate c;
        c.key = rt.account.key;
        c.free = rt.account.free;
        c.limits = rt.store->limits();
        c.noLimit = rt.account.provider == "cloudflare";
        candidates.push_back(std::move(c));
    }

    if (auto key = Placement::choose(size, name, preferred, candidates, excluded)) return runtime(*key);
    throw Placement::NoRoom(Placement::whyNoRoom(size, name, candidates));
}

}  // namespace tarrow
