#include "shared/records.hpp"

#include <algorithm>

namespace tarrow {

namespace {
constexpr std::uint64_t kSinglePartMax = 786432;  // 768 KiB
constexpr std::uint64_t kPieceSize = 524288;      // 512 KiB
}  // namespace

std::vector<ByteRange> splitRange(std::int64_t lower, std::int64_t upper, int maxParts) {
    // A backwards range would make negative-length reads downstream.
    if (upper < lower) return {};
    // Unsigned difference: exact even when the signed one would overflow.
    const std::uint64_t length = static_cast<std::uint64_t>(upper) - static_cast<std::uint64_t>(lower);
    if (maxParts < 2 || length <= kSinglePartMax) return {ByteRange{lower, upper}};

    const std::uint64_t pieces = (length + kPieceSize - 1) / kPieceSize;
    const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(maxParts), pieces);
    const std::uint64_t partSize = length / count + (length % count != 0 ? 1 : 0);

    std::vector<ByteRange> parts;
    parts.reserve(count);
    std::int64_t start = lower;
    while (start < upper) {
        const std::uint64_t left = static_cast<std::uint64_t>(upper) - static_cast<std::uint64_t>(start);
        const std::int64_t end =
            left <= partSize ? upper : static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + partSize);
        parts.push_back(ByteRange{start, end});
        start = end;
    }
    return parts;
}

ItemKeyParts splitItemKey(std::string_view key) {
    const auto colon = key.find(':');
    if (colon == std::string_view::npos) return {key, {}};
    return {key.substr(0, colon), key.substr(colon + 1)};
}

std::optional<std::pair<std::string, std::string>> splitPair(std::string_view key) {
    if (key.find(':') == std::string_view::npos) return std::nullopt;
    const auto [account, remote] = splitItemKey(key);
    if (account.empty() || remote.empty()) return std::nullopt;
    return std::make_pair(std::string(account), std::string(remote));
}

}  // namespace tarrow
