// Plain value types of the HTTP client.
#include "platform/http/http.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cctype>

#include "platform/text.hpp"

namespace tarrow::platform::http {
namespace {

const char* describe(int code) {
    switch (code) {
        case cancelled: return "cancelled";
        case badURL: return "bad URL";
        case timedOut: return "timed out";
        case unsupportedURL: return "unsupported URL";
        case cannotFindHost: return "cannot find host";
        case cannotConnectToHost: return "cannot connect to host";
        case networkConnectionLost: return "network connection lost";
        case httpTooManyRedirects: return "too many redirects";
        case badServerResponse: return "bad server response";
        case dataLengthExceedsMaximum: return "response body too large";
        case secureConnectionFailed: return "secure connection failed";
        default: return "unknown";
    }
}

std::string messageFor(int code) {
    return "URL error " + std::to_string(code) + " (" + describe(code) + ")";
}

}  // namespace

TransportError::TransportError(int c) : std::runtime_error(messageFor(c)), code(c) {}

bool isLostConnection(int code) {
    return code == networkConnectionLost || code == cannotConnectToHost;
}

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return text::lessIgnoringASCIICase(a, b);
}

void Request::setHeader(const std::string& name, const std::string& value) {
    auto it = std::remove_if(headers.begin(), headers.end(),
                             [&](const auto& h) { return text::equalsIgnoringASCIICase(h.first, name); });
    headers.erase(it, headers.end());
    headers.emplace_back(name, value);
}

std::optional<std::string> Response::header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

bool Response::rangeIs(std::uint64_t lower, std::uint64_t upper) const {
    auto value = header("Content-Range");
    if (!value || upper <= lower) return false;
    auto range = parseContentRange(*value);
    return range && range->first == lower && range->last == upper - 1;
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
    if (!value.starts_with("bytes ")) return std::nullopt;
    value.remove_prefix(6);
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    // Digits only: from_chars alone would take a sign or stop short.
    auto number = [](std::string_view digits, std::uint64_t& out) {
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        return error == std::errc() && end == digits.data() + digits.size();
    };
    ContentRange range;
    if (!number(value.substr(0, dash), range.first) || !number(value.substr(dash + 1, slash - dash - 1), range.last) ||
        range.last < range.first)
        return std::nullopt;
    const auto total = value.substr(slash + 1);
    if (total != "*") {
        std::uint64_t n = 0;
        if (!number(total, n) || range.last >= n) return std::nullopt;
        range.total = n;
    }
    return range;
}

}  // namespace tarrow::platform::http
