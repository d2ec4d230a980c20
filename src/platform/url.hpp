#pragma once
// The one reader of absolute URLs: what the token gates compare and what the
// transport connects to must never disagree, so both read addresses here.
// Anything another reader could take two ways (spaces, backslashes, a second
// "@", escapes or non-ASCII bytes in the authority) does not parse at all.
#include <optional>
#include <string>
#include <string_view>

namespace tarrow::platform::url {

struct URL {
    std::string scheme;                   // lower-cased
    std::optional<std::string> userinfo;  // as written, without the "@"
    std::string host;                     // as written; IPv6 keeps its brackets
    std::optional<std::string> port;      // decimal digits as written; absent when empty
    std::string path;                     // as written, may be empty
    std::optional<std::string> query;     // without the "?"
    std::optional<std::string> fragment;  // without the "#"

    // Whether the scheme is http or https.
    bool isWeb() const;
    // "scheme://host[:port]": host lower-cased, a default port dropped. Two
    // addresses reach the same server exactly when their origins are equal.
    std::string origin() const;

    friend bool operator==(const URL&, const URL&) = default;
};

// nullopt when `text` is no absolute "scheme://host..." address.
std::optional<URL> parse(std::string_view text);

// Both parse and have the same origin.
bool sameOrigin(std::string_view a, std::string_view b);

}  // namespace tarrow::platform::url
