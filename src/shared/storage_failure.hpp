#pragma once
// The one error every store throws.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tarrow {

struct StorageFailure : std::exception {
    // Text value of each kind is its name; callers branch on it.
    enum class Kind { notFound, unauthorized, quota, throttled, nameNotAllowed, conflict, unreachable, other };

    Kind kind = Kind::other;
    // HTTP status that caused it; 0 when there is none (transport, bad reply, local).
    int status = 0;
    // Short lowerCamelCase word, e.g. "noFreshToken".
    std::optional<std::string> reason;

    StorageFailure(Kind k, int s, std::optional<std::string> r = std::nullopt);

    // "unauthorized (HTTP 401 noFreshToken)", "unreachable (HTTP 0)".
    std::string description() const;
    // The description as it was at construction.
    const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const StorageFailure& a, const StorageFailure& b) {
        return a.kind == b.kind && a.status == b.status && a.reason == b.reason;
    }

private:
    std::string text_;
};

std::string_view kindName(StorageFailure::Kind kind);
std::optional<StorageFailure::Kind> kindFromName(std::string_view name);

// Whether a word from a service's error body may become a reason: 1 to 40
// ASCII letters or underscores.
bool isReasonWord(std::string_view word);

}  // namespace tarrow
