#include "platform/url.hpp"

#include "platform/text.hpp"

namespace tarrow::platform::url {
namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unreserved and sub-delimiter characters: all a host name or user
// information may hold here.
bool isPlainAuthorityChar(char c) {
    if (isAlpha(c) || isDigit(c)) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}

bool validUserinfo(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
            i += 2;
            continue;
        }
        if (c != ':' && !isPlainAuthorityChar(c)) return false;
    }
    return true;
}

bool validHost(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        // An IPv6 literal; zone identifiers and future forms are refused.
        if (host.size() < 4 || host.back() != ']') return false;
        for (char c : host.substr(1, host.size() - 2))
            if (!isHex(c) && c != ':' && c != '.') return false;
        return host.find(':') != std::string_view::npos;
    }
    for (char c : host)
        if (!isPlainAuthorityChar(c)) return false;
    return true;
}

bool validPort(std::string_view port) {
    if (port.size() > 5) return false;
    int value = 0;
    for (char c : port) {
        if (!isDigit(c)) return false;
        value = value * 10 + (c - '0');
    }
    return value <= 65535;
}

}  // namespace

bool URL::isWeb() const { return scheme == "http" || scheme == "https"; }

std::string URL::origin() const {
    std::string out = scheme + "://" + text::toLowerASCII(host);
    if (port) {
        const bool isDefault = (scheme == "https" && *port == "443") || (scheme == "http" && *port == "80");
        if (!isDefault) out += ":" + *port;
    }
    return out;
}

std::optional<URL> parse(std::string_view text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;

    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0 || !isAlpha(text[0])) return std::nullopt;
    for (char c : text.substr(0, sep))
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;

    URL out;
    out.scheme = text::toLowerASCII(text.substr(0, sep));
    std::string_view rest = text.substr(sep + 3);
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authorityEnd);
    rest.remove_prefix(authorityEnd);

    if (auto at = authority.find('@'); at != std::string_view::npos) {
        std::string_view user = authority.substr(0, at);
        if (!validUserinfo(user)) return std::nullopt;
        out.userinfo = std::string(user);
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
            hasPort = true;
        }
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        hasPort = true;
    }
    if (!validHost(host)) return std::nullopt;
    if (hasPort && !validPort(port)) return std::nullopt;
    out.host = std::string(host);
    if (!port.empty()) out.port = std::string(port);

    const std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        out.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    const std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        out.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    out.path = std::string(rest);
    return out;
}

bool sameOrigin(std::string_view a, std::string_view b) {
    auto x = parse(a);
    auto y = parse(b);
    return x && y && x->origin() == y->origin();
}

}  // namespace tarrow::platform::url
