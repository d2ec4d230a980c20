#include "bridge/plist.hpp"

#include <cctype>
#include <cstdint>

namespace tarrow::mcp {
namespace {

void appendUTF8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

struct Tag {
    std::string name;
    bool closing = false;
    bool selfClosing = false;
};

// A small pull reader: just enough XML for property lists.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    bool startsWith(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }
    bool atEnd() const { return pos_ >= s_.size(); }

    void skipSpace() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }

    // Skips white space, comments, processing instructions and the doctype.
    bool skipMisc() {
        for (;;) {
            skipSpace();
            if (startsWith("<!--")) {
                if (!skipPast("-->")) return false;
            } else if (startsWith("<?")) {
                if (!skipPast("?>")) return false;
            } else if (startsWith("<!DOCTYPE")) {
                int brackets = 0;
                for (; pos_ < s_.size(); ++pos_) {
                    char c = s_[pos_];
                    if (c == '[') ++brackets;
                    else if (c == ']') --brackets;
                    else if (c == '>' && brackets <= 0) break;
                }
                if (pos_ >= s_.size()) return false;
                ++pos_;
            } else {
                return true;
            }
        }
    }

    std::optional<Tag> readTag() {
        if (!skipMisc() || atEnd() || s_[pos_] != '<') return std::nullopt;
        ++pos_;
        Tag tag;
        if (pos_ < s_.size() && s_[pos_] == '/') {
            tag.closing = true;
            ++pos_;
        }
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '>') break;
            tag.name += c;
            ++pos_;
        }
        if (tag.name.empty()) return std::nullopt;
        char quote = 0;
        for (; pos_ < s_.size(); ++pos_) {
            char c = s_[pos_];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                tag.selfClosing = pos_ > 0 && s_[pos_ - 1] == '/';
                ++pos_;
                return tag;
            }
        }
        return std::nullopt;
    }

    // Character data up to the next tag, entities and CDATA decoded.
    std::optional<std::string> readText() {
        std::string out;
        while (pos_ < s_.size()) {
            if (startsWith("<![CDATA[")) {
                pos_ += 9;
                auto end = s_.find("]]>", pos_);
                if (end == std::string_view::npos) return std::nullopt;
                out.append(s_.substr(pos_, end - pos_));
                pos_ = end + 3;
            } else if (startsWith("<!--")) {
                if (!skipPast("-->")) return std::nullopt;
            } else if (s_[pos_] == '<') {
                break;
            } else if (s_[pos_] == '&') {
                auto end = s_.find(';', pos_);
                if (end == std::string_view::npos) return std::nullopt;
                auto name = s_.substr(pos_ + 1, end - pos_ - 1);
                if (!decodeEntity(name, out)) return std::nullopt;
                pos_ = end + 1;
            } else {
                out += s_[pos_++];
            }
        }
        return out;
    }

    // Skips the rest of an element whose start tag was just read.
    bool skipElement(const Tag& start) {
        if (start.selfClosing) return true;
        int depth = 1;
        while (depth > 0) {
            if (!readText()) return false;
            auto tag = readTag();
            if (!tag) return false;
            if (tag->closing) --depth;
            else if (!tag->selfClosing) ++depth;
        }
        return true;
    }

private:
    bool skipPast(std::string_view end) {
        auto at = s_.find(end, pos_);
        if (at == std::string_view::npos) return false;
        pos_ = at + end.size();
        return true;
    }

    static bool decodeEntity(std::string_view name, std::string& out) {
        if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "amp") out += '&';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            bool hex = name[1] == 'x' || name[1] == 'X';
            auto digits = name.substr(hex ? 2 : 1);
            if (digits.empty() || digits.size() > 8) return false;
            std::uint32_t cp = 0;
            for (char c : digits) {
                int v;
                if (c >= '0' && c <= '9') v = c - '0';
                else if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
                else return false;
                cp = cp * (hex ? 16 : 10) + std::uint32_t(v);
            }
            if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
            appendUTF8(out, cp);
        } else {
            return false;
        }
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// The text of an element whose start tag was just read, up to its end tag.
std::optional<std::string> elementText(Reader& r, const Tag& start) {
    if (start.selfClosing) return std::string();
    auto text = r.readText();
    if (!text) return std::nullopt;
    auto end = r.readTag();
    if (!end || !end->closing || end->name != start.name) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::map<std::string, std::string>> plistStrings(std::string_view xml) {
    Reader r(xml);
    auto tag = r.readTag();
    if (tag && tag->name == "plist" && !tag->closing && !tag->selfClosing) tag = r.readTag();
    if (!tag || tag->name != "dict" || tag->closing) return std::nullopt;
    std::map<std::string, std::string> out;
    if (tag->selfClosing) return out;
    for (;;) {
        auto key = r.readTag();
        if (!key) return std::nullopt;
        if (key->closing && key->name == "dict") return out;
        if (key->closing || key->name != "key") return std::nullopt;
        auto name = elementText(r, *key);
        if (!name) return std::nullopt;
        auto value = r.readTag();
        if (!value || value->closing) return std::nullopt;
        if (value->name == "string") {
            auto text = elementText(r, *value);
            if (!text) return std::nullopt;
            out[*name] = *text;
        } else {
            if (!r.skipElement(*value)) return std::nullopt;
            out.erase(*name);
        }
    }
}

}  // namespace tarrow::mcp
