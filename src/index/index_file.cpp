// The index file: compact JSON written and read in one streaming pass, since
// it grows to hundreds of megabytes; no document tree is ever built.
#include <charconv>
#include <cmath>
#include <cstring>

#include "index/drive_index.hpp"

namespace tarrow {

namespace {

using State = DriveIndex::State;

// Length of the well-formed UTF-8 sequence at p[0], or 0 when ill-formed.
std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
    unsigned c = p[0];
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else return 0;
    if (end - p <= static_cast<std::ptrdiff_t>(need)) return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        unsigned t = p[k];
        unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) return 0;
    }
    return need + 1;
}

// ---------------------------------------------------------------- writing

class Writer {
public:
    explicit Writer(std::size_t reserve) { out_.reserve(reserve); }
    std::string take() { return std::move(out_); }

    void raw(std::string_view s) { out_.append(s); }
    void ch(char c) { out_.push_back(c); }
    void key(std::string_view k) {
        str(k);
        out_.push_back(':');
    }
    // A first member needs no comma.
    void member(bool& first, std::string_view k) {
        if (!first) out_.push_back(',');
        first = false;
        key(k);
    }
    void i64(std::int64_t v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }
    void dbl(double v) {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }
    void boolean(bool v) { out_.append(v ? "true" : "false"); }

    // Escapes as JSON requires; ill-formed UTF-8 becomes U+FFFD so one odd
    // name never makes the file unreadable.
    void str(std::string_view v) {
        out_.push_back('"');
        auto* p = reinterpret_cast<const unsigned char*>(v.data());
        auto* end = p + v.size();
        while (p < end) {
            const unsigned char* run = p;
            while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
            out_.append(reinterpret_cast<const char*>(run), p - run);
            if (p >= end) break;
            unsigned char c = *p;
            if (c >= 0x80) {
                std::size_t n = utf8Length(p, end);
                if (n) {
                    out_.append(reinterpret_cast<const char*>(p), n);
                    p += n;
                } else {
                    out_.append("\xEF\xBF\xBD");
                    ++p;
                }
                continue;
            }
            ++p;
            switch (c) {
                case '"': out_.append("\\\""); break;
                case '\\': out_.append("\\\\"); break;
                case '\n': out_.append("\\n"); break;
                case '\r': out_.append("\\r"); break;
                case '\t': out_.append("\\t"); break;
                case '\b': out_.append("\\b"); break;
                case '\f': out_.append("\\f"); break;
                default: {
                    static const char* hex = "0123456789abcdef";
                    char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                    out_.append(esc, 6);
                }
            }
        }
        out_.push_back('"');
    }
    void optDate(bool& first, std::string_view k, const std::optional<Date>& d) {
        // A date that JSON cannot hold is left out rather than failing the save.
        if (!d || !std::isfinite(*d)) return;
        member(first, k);
        dbl(*d);
    }
    void optStr(bool& first, std::string_view k, const std::optional<std::string>& v) {
        if (!v) return;
        member(first, k);
        str(*v);
    }

private:
    std::string out_;
};

void writeShown(Writer& w, const DriveIndex::Shown& e) {
    bool first = true;
    w.ch('{');
    w.member(first, "id");
    w.str(e.id);
    w.member(first, "parent");
    w.str(e.parent);
    w.member(first, "name");
    w.str(e.name);
    w.member(first, "isFolder");
    w.boolean(e.isFolder);
    w.member(first, "size");
    w.i64(e.size);
    w.member(first, "revision");
    w.str(e.revision);
    w.optDate(first, "modified", e.modified);
    w.optDate(first, "created", e.created);
    w.member(first, "changed");
    w.i64(e.changed);
    if (e.kept) {
        w.member(first, "kept");
        w.boolean(*e.kept);
    }
    w.ch('}');
}

void writeShownMap(Writer& w, const TextMap<DriveIndex::Shown>& map) {
    w.ch('{');
    bool first = true;
    for (const auto& [id, e] : map) {
        w.member(first, id);
        writeShown(w, e);
    }
    w.ch('}');
}

void writeSet(Writer& w, const TextSet& set) {
    w.ch('[');
    bool first = true;
    for (const std::string& v : set) {
        if (!first) w.ch(',');
        first = false;
        w.str(v);
    }
    w.ch(']');
}

// ---------------------------------------------------------------- reading

class Reader {
public:
    explicit Reader(std::string_view text)
        : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool atEnd() {
        ws();
        return p_ == end_;
    }
    bool peek(char c) {
        ws();
        return p_ < end_ && *p_ == static_cast<unsigned char>(c);
    }
    bool expect(char c) {
        if (!peek(c)) return false;
        ++p_;
        return true;
    }

    // Calls onKey(key) for every member; onKey must read the value.
    template <class F>
    bool object(F&& onKey) {
        if (!expect('{')) return false;
        if (expect('}')) return true;
        std::string key;
        while (true) {
            if (!peek('"') || !string(key) || !expect(':')) return false;
            if (!onKey(key)) return false;
            if (expect(',')) continue;
            return expect('}');
        }
    }
    template <class F>
    bool array(F&& onElement) {
        if (!expect('[')) return false;
        if (expect(']')) return true;
        while (true) {
            if (!onElement()) return false;
            if (expect(',')) continue;
            return expect(']');
        }
    }

    bool string(std::string& out) {
        if (!expect('"')) return false;
        out.clear();
        while (true) {
            const unsigned char* run = p_;
            while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
            out.append(reinterpret_cast<const char*>(run), p_ - run);
            if (p_ >= end_) return false;
            unsigned char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                std::size_t n = utf8Length(p_, end_);
                if (!n) return false;
                out.append(reinterpret_cast<const char*>(p_), n);
                p_ += n;
                continue;
            }
            // Backslash.
            if (end_ - p_ < 2) return false;
            char e = static_cast<char>(p_[1]);
            p_ += 2;
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return false;
                    }
                    appendUTF8(out, cp);
                    break;
                }
                default: return false;
            }
        }
    }

    // A JSON number. isInt: written without fraction or exponent and fits int64.
    bool number(std::int64_t& i, double& d, bool& isInt) {
        ws();
        const unsigned char* start = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        if (p_ >= end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return false;
        }
        bool integral = true;
        if (p_ < end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        auto* s = reinterpret_cast<const char*>(start);
        auto* e = reinterpret_cast<const char*>(p_);
        isInt = false;
        if (integral) {
            auto r = std::from_chars(s, e, i);
            if (r.ec == std::errc() && r.ptr == e) {
                isInt = true;
                d = static_cast<double>(i);
                return true;
            }
        }
        auto r = std::from_chars(s, e, d);
        if (r.ec == std::errc::result_out_of_range) return true;  // a huge value is still a number
        return r.ec == std::errc() && r.ptr == e;
    }

    bool literal(std::string_view word) {
        ws();
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }
    bool null() { return peek('n') && literal("null"); }

    bool boolean(bool& out) {
        if (peek('t')) return (out = true, literal("true"));
        if (peek('f')) return (out = false, literal("false"));
        return false;
    }
    bool integer(std::int64_t& out) {
        double d;
        bool isInt;
        return number(out, d, isInt) && isInt;
    }
    bool date(double& out) {
        std::int64_t i;
        bool isInt;
        return number(i, out, isInt);
    }

    // Any value, for keys the records do not name.
    bool skip(int depth = 0) {
        if (depth > 256) return false;
        ws();
        if (p_ >= end_) return false;
        switch (*p_) {
            case '{': return object([&](const std::string&) { return skip(depth + 1); });
            case '[': return array([&] { return skip(depth + 1); });
            case '"': return string(scratch_);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: {
                std::int64_t i;
                double d;
                bool isInt;
                return number(i, d, isInt);
            }
        }
    }

private:
    const unsigned char* p_;
    const unsigned char* end_;
    std::string scratch_;

    bool hex4(std::uint32_t& out) {
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned c = p_[k];
            unsigned v;
            if (c >= '0' && c <= '9') v = c - '0';
            else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
            else return false;
            out = out * 16 + v;
        }
        p_ += 4;
        return true;
    }
    static void appendUTF8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
};

// Optional members may also be written as null.
bool optString(Reader& r, std::optional<std::string>& out) {
    if (r.null()) {
        out.reset();
        return true;
    }
    out.emplace();
    return r.string(*out);
}
bool optDate(Reader& r, std::optional<Date>& out) {
    if (r.null()) {
        out.reset();
        return true;
    }
    out.emplace();
    return r.date(*out);
}
bool stringSet(Reader& r, TextSet& out) {
    std::string v;
    return r.array([&] {
        if (!r.string(v)) return false;
        out.insert(v);
        return true;
    });
}

bool readAccount(Reader& r, DriveIndex::Account& a) {
    unsigned have = 0;
    bool ok = r.object([&](const std::string& k) {
        if (k == "root") return optString(r, a.root);
        if (k == "order") return (have |= 1, r.integer(a.order));
        if (k == "cursor") return optString(r, a.cursor);
        if (k == "listed") {
            have |= 2;
            a.listed.clear();
            return stringSet(r, a.listed);
        }
        return r.skip();
    });
    return ok && have == 3;
}

bool readItem(Reader& r, DriveIndex::Item& it) {
    unsigned have = 0;
    bool ok = r.object([&](const std::string& k) {
        switch (k.size()) {
            case 4:
                if (k == "name") return (have |= 1, r.string(it.name));
                if (k == "size") return (have |= 2, r.integer(it.size));
                break;
            case 6:
                if (k == "remote") return (have |= 4, r.string(it.remote));
                break;
            case 7:
                if (k == "account") return (have |= 8, r.string(it.account));
                if (k == "created") return optDate(r, it.created);
                break;
            case 8:
                if (k == "isFolder") return (have |= 16, r.boolean(it.isFolder));
                if (k == "revision") return (have |= 32, r.string(it.revision));
                if (k == "modified") return optDate(r, it.modified);
                break;
            case 12:
                if (k == "remoteParent") return (have |= 64, r.string(it.remoteParent));
                break;
        }
        return r.skip();
    });
    return ok && have == 127;
}

bool readShown(Reader& r, DriveIndex::Shown& e) {
    unsigned have = 0;
    bool ok = r.object([&](const std::string& k) {
        switch (k.size()) {
            case 2:
                if (k == "id") return (have |= 1, r.string(e.id));
                break;
            case 4:
                if (k == "name") return (have |= 2, r.string(e.name));
                if (k == "size") return (have |= 4, r.integer(e.size));
                if (k == "kept") {
                    if (r.null()) return (e.kept.reset(), true);
                    e.kept.emplace();
                    return r.boolean(*e.kept);
                }
                break;
            case 6:
                if (k == "parent") return (have |= 8, r.string(e.parent));
                break;
            case 7:
                if (k == "changed") return (have |= 16, r.integer(e.changed));
                if (k == "created") return optDate(r, e.created);
                break;
            case 8:
                if (k == "isFolder") return (have |= 32, r.boolean(e.isFolder));
                if (k == "revision") return (have |= 64, r.string(e.revision));
                if (k == "modified") return optDate(r, e.modified);
                break;
        }
        return r.skip();
    });
    return ok && have == 127;
}

template <class T, class F>
bool recordMap(Reader& r, TextMap<T>& out, F&& readOne) {
    return r.object([&](const std::string& k) {
        T value;
        if (!readOne(r, value)) return false;
        out.insert_or_assign(k, std::move(value));
        return true;
    });
}

}  // namespace

std::string DriveIndex::State::encode() const {
    Writer w(items.size() * 320 + shown.size() * 300 + lead.size() * 80 + 4096);
    bool first = true;
    w.ch('{');
    w.member(first, "schema");
    w.i64(schema);

    w.member(first, "accounts");
    w.ch('{');
    bool firstAccount = true;
    for (const auto& [key, a] : accounts) {
        w.member(firstAccount, key);
        bool f = true;
        w.ch('{');
        w.optStr(f, "root", a.root);
        w.member(f, "order");
        w.i64(a.order);
        w.optStr(f, "cursor", a.cursor);
        w.member(f, "listed");
        writeSet(w, a.listed);
        w.ch('}');
    }
    w.ch('}');

    w.member(first, "items");
    w.ch('{');
    bool firstItem = true;
    for (const auto& [key, it] : items) {
        w.member(firstItem, key);
        bool f = true;
        w.ch('{');
        w.member(f, "account");
        w.str(it.account);
        w.member(f, "remote");
        w.str(it.remote);
        w.member(f, "remoteParent");
        w.str(it.remoteParent);
        w.member(f, "name");
        w.str(it.name);
        w.member(f, "isFolder");
        w.boolean(it.isFolder);
        w.member(f, "size");
        w.i64(it.size);
        w.member(f, "revision");
        w.str(it.revision);
        w.optDate(f, "modified", it.modified);
        w.optDate(f, "created", it.created);
        w.ch('}');
    }
    w.ch('}');

    w.member(first, "shown");
    writeShownMap(w, shown);

    w.member(first, "lead");
    w.ch('{');
    bool firstLead = true;
    for (const auto& [part, id] : lead) {
        w.member(firstLead, part);
        w.str(id);
    }
    w.ch('}');

    w.member(first, "generation");
    w.i64(generation);

    w.member(first, "tombstones");
    w.ch('{');
    bool firstTomb = true;
    for (const auto& [id, g] : tombstones) {
        w.member(firstTomb, id);
        w.i64(g);
    }
    w.ch('}');

    w.member(first, "floor");
    w.i64(floor);
    if (kept) {
        w.member(first, "kept");
        writeSet(w, *kept);
    }
    if (binned) {
        w.member(first, "binned");
        writeShownMap(w, *binned);
    }
    w.ch('}');
    return w.take();
}

std::optional<DriveIndex::State> DriveIndex::State::decode(std::string_view bytes) {
    State s;
    Reader r(bytes);
    unsigned have = 0;
    bool ok = r.object([&](const std::string& k) {
        if (k == "schema") return (have |= 1, r.integer(s.schema));
        if (k == "accounts") {
            have |= 2;
            s.accounts.clear();
            return recordMap(r, s.accounts, readAccount);
        }
        if (k == "items") {
            have |= 4;
            s.items.clear();
            return recordMap(r, s.items, readItem);
        }
        if (k == "shown") {
            have |= 8;
            s.shown.clear();
            return recordMap(r, s.shown, readShown);
        }
        if (k == "lead") {
            have |= 16;
            s.lead.clear();
            std::string v;
            return r.object([&](const std::string& part) {
                if (!r.string(v)) return false;
                s.lead.insert_or_assign(part, v);
                return true;
            });
        }
        if (k == "generation") return (have |= 32, r.integer(s.generation));
        if (k == "tombstones") {
            have |= 64;
            s.tombstones.clear();
            return r.object([&](const std::string& id) {
                std::int64_t g;
                if (!r.integer(g)) return false;
                s.tombstones.insert_or_assign(id, g);
                return true;
            });
        }
        if (k == "floor") return (have |= 128, r.integer(s.floor));
        if (k == "kept") {
            if (r.null()) return (s.kept.reset(), true);
            s.kept.emplace();
            return stringSet(r, *s.kept);
        }
        if (k == "binned") {
            if (r.null()) return (s.binned.reset(), true);
            s.binned.emplace();
            return recordMap(r, *s.binned, readShown);
        }
        return r.skip();
    });
    if (!ok || have != 255 || !r.atEnd() || s.schema != 2) return std::nullopt;
    return s;
}

}  // namespace tarrow
