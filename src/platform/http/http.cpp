// Plain value types of the HTTP client.
#include "platform/http/http.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>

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
        case secureConnectionFailed: return "secure connection failed";
        default: return "unknown";
    }
}

std::string messageFor(int code) {
    return "URL error " + std::to_string(code) + " (" + describe(code) + ")";
}

// Header names are ASCII; no locale lookup per character.
inline unsigned char lowerASCII(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool equalsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return lowerASCII(x) == lowerASCII(y);
           });
}

}  // namespace

TransportError::TransportError(int c) : std::runtime_error(messageFor(c)), code(c) {}

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](unsigned char x, unsigned char y) { return lowerASCII(x) < lowerASCII(y); });
}

void Request::setHeader(const std::string& name, const std::string& value) {
    auto it = std::remove_if(headers.begin(), headers.end(),
                             [&](const auto& h) { return equalsNoCase(h.first, name); });
    headers.erase(it, headers.end());
    headers.emplace_back(name, value);
}

std::optional<std::string> Response::header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

}  // namespace tarrow::platform::http
