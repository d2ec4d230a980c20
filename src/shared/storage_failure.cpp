#include "shared/storage_failure.hpp"

#include <array>

namespace tarrow {

namespace {
constexpr std::array<std::string_view, 8> kKindNames = {
    "notFound", "unauthorized", "quota", "throttled", "nameNotAllowed", "conflict", "unreachable", "other"};
}

std::string_view kindName(StorageFailure::Kind kind) {
    auto i = static_cast<std::size_t>(kind);
    return i < kKindNames.size() ? kKindNames[i] : std::string_view("other");
}

std::optional<StorageFailure::Kind> kindFromName(std::string_view name) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i)
        if (kKindNames[i] == name) return static_cast<StorageFailure::Kind>(i);
    return std::nullopt;
}

bool isReasonWord(std::string_view word) {
    if (word.empty() || word.size() > 40) return false;
    for (char c : word)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')) return false;
    return true;
}

StorageFailure::StorageFailure(Kind k, int s, std::optional<std::string> r)
    : kind(k), status(s), reason(std::move(r)) {
    text_ = description();
}

std::string StorageFailure::description() const {
    std::string out(kindName(kind));
    out += " (HTTP ";
    out += std::to_string(status);
    if (reason) {
        out += ' ';
        out += *reason;
    }
    out += ')';
    return out;
}

}  // namespace tarrow
