// The index file: compact JSON written and read in one streaming pass, since
// it grows to hundreds of megabytes; no document tree is ever built.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <cmath>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "index/drive_index.hpp"
#include "index/index_detail.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "index/index_parallel.hpp"

namespace tarrow {

namespace {

using State = DriveIndex::State;

// Length of the well-formed UTF-8 sequence at p[0], or 0 when ill-formed.
std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
    return platform::text::utf8SequenceLength(
        std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)), 0);
}

// ---------------------------------------------------------------- writing

// A growing buffer that, unlike std::string, never zero-fills what it is
// about to overwrite: the file is hundreds of megabytes.
class Writer {
public:
    explicit Writer(std::size_t reserve = 0) { grow(reserve); }
    std::string_view view() const { return std::string_view(buf_.get() + skip_, len_ - skip_); }
    std::size_t size() const { return len_ - skip_; }
    void clear() { len_ = skip_ = 0; }

    void raw(std::string_view s) { std::memcpy(room(s.size()), s.data(), s.size()), len_ += s.size(); }
    void ch(char c) { *room(1) = c, ++len_; }
    void key(std::string_view k) {
        str(k);
        ch(':');
    }
    // A first member needs no comma.
    void member(bool& first, std::string_view k) {
        if (!first) ch(',');
        first = false;
        key(k);
    }
    void i64(std::int64_t v) {
        char* p = room(24);
        len_ += std::to_chars(p, p + 24, v).ptr - p;
    }
    void dbl(double v) {
        char* p = room(32);
        len_ += std::to_chars(p, p + 32, v).ptr - p;
    }
    void boolean(bool v) { raw(v ? "true" : "false"); }

    // Escapes as JSON requires; ill-formed UTF-8 becomes U+FFFD so one odd
    // name never makes the file unreadable.
    void str(std::string_view v) {
        char* out = room(v.size() * 6 + 2);
        char* o = out;
        *o++ = '"';
        auto* p = reinterpret_cast<const unsigned char*>(v.data());
        auto* end = p + v.size();
        while (p < end) {
            unsigned char c = *p;
            if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                *o++ = static_cast<char>(c);
                ++p;
                continue;
            }
            if (c >= 0x80) {
                std::size_t n = utf8Length(p, end);
                if (n) {
                    std::memcpy(o, p, n);
                    o += n;
                    p += n;
                } else {
                    std::memcpy(o, "\xEF\xBF\xBD", 3);
                    o += 3;
                    ++p;
                }
                continue;
            }
            ++p;
            *o++ = '\\';
            switch (c) {
                case '"': *o++ = '"'; break;
                case '\\': *o++ = '\\'; break;
                case '\n': *o++ = 'n'; break;
                case '\r': *o++ = 'r'; break;
                case '\t': *o++ = 't'; break;
                case '\b': *o++ = 'b'; break;
                case '\f': *o++ = 'f'; break;
                default: {
                    static const char* hex = "0123456789abcdef";
                    const char esc[5] = {'u', '0', '0', hex[c >> 4], hex[c & 15]};
                    std::memcpy(o, esc, 5);
                    o += 5;
                }
            }
        }
        *o++ = '"';
        len_ += o - out;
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
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0;
    std::size_t len_ = 0;
    std::size_t skip_ = 0;

    void grow(std::size_t cap) {
        if (cap <= cap_) return;
        std::unique_ptr<char[]> bigger(new char[cap]);
        if (len_) std::memcpy(bigger.get(), buf_.get(), len_);
        buf_ = std::move(bigger);
        cap_ = cap;
    }
    // Space for n more bytes at the end.
    char* room(std::size_t n) {
        if (len_ + n > cap_) grow(std::max(cap_ * 2, len_ + n + 65536));
        return buf_.get() + len_;
    }
};

// `changed` of an entry the rebuild may be marking meanwhile: it marks by
// storing the value bit-inverted (negative), atomically.
std::int64_t changedOf(const DriveIndex::Shown& e) {
    std::int64_t v = std::atomic_ref<std::int64_t>(const_cast<std::int64_t&>(e.changed)).load(std::memory_order_relaxed);
    return v < 0 ? ~v : v;
}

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
    w.i64(changedOf(e));
    if (e.kept) {
        w.member(first, "kept");
        w.boolean(*e.kept);
    }
    w.ch('}');
}

void writeItem(Writer& w, const DriveIndex::Item& it) {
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
        : base_(reinterpret_cast<const unsigned char*>(text.data())), p_(base_), end_(p_ + text.size()) {}

    std::size_t pos() const { return p_ - base_; }
    void seek(std::size_t at) { p_ = base_ + at; }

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
    const unsigned char* base_;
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
                // Negative is below every anchor and never written by the index.
                if (k == "changed") return (have |= 16, r.integer(e.changed) && e.changed >= 0);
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

// Finds the end of the object starting at text[begin] ('{') without decoding
// it, and notes member starts at least `every` bytes apart, where a big map
// can be cut for decoding in parallel. Only positions are trusted from here:
// every byte between them is decoded strictly afterwards.
bool scanObject(std::string_view text, std::size_t begin, std::size_t every, std::vector<std::size_t>& cuts,
                std::size_t& end) {
    const char* s = text.data();
    const std::size_t n = text.size();
    int depth = 0;
    std::size_t last = begin;
    for (std::size_t p = begin; p < n; ++p) {
        char c = s[p];
        if (c == '"') {
            std::size_t q = p + 1;
            while (true) {
                const void* found = q < n ? std::memchr(s + q, '"', n - q) : nullptr;
                if (!found) return false;
                std::size_t at = static_cast<const char*>(found) - s;
                std::size_t slashes = 0;
                while (at - slashes - 1 > p && s[at - slashes - 1] == '\\') ++slashes;
                if (slashes % 2 == 0) {
                    p = at;
                    break;
                }
                q = at + 1;
            }
        } else if (c == '{' || c == '[') {
            if (++depth > 256) return false;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) {
                end = p + 1;
                return c == '}';
            }
        } else if (c == ',' && depth == 1 && p - last >= every) {
            cuts.push_back(p + 1);
            last = p;
        }
    }
    return false;
}

// One member after another until the end of the text: `"key":value`, comma-separated.
template <class T, class F>
bool readMembers(std::string_view text, std::vector<std::pair<std::string, T>>& out, F& readOne) {
    Reader r(text);
    if (r.atEnd()) return true;
    while (true) {
        std::pair<std::string, T> member;
        if (!r.peek('"') || !r.string(member.first) || !r.expect(':')) return false;
        if (!readOne(r, member.second)) return false;
        out.push_back(std::move(member));
        if (r.atEnd()) return true;
        if (!r.expect(',')) return false;
    }
}

template <class T, class F>
bool recordMap(Reader& r, std::string_view text, TextMap<T>& out, F&& readOne) {
    r.ws();
    const std::size_t begin = r.pos();
    const std::size_t rest = text.size() - begin;
    // About 300 bytes a record: the threads a map of that many records deserves.
    const std::size_t threads = index_detail::threadsFor(rest / 300);
    if (threads <= 1 || text[begin] != '{') {
        return r.object([&](const std::string& k) {
            T value;
            if (!readOne(r, value)) return false;
            out.insert_or_assign(k, std::move(value));
            return true;
        });
    }
    std::vector<std::size_t> cuts;
    std::size_t end = 0;
    if (!scanObject(text, begin, std::max<std::size_t>(rest / (threads * 8), 64), cuts, end)) return false;
    // Pieces: [begin+1, cut0-1), [cut0, cut1-1), ..., [cutN, end-1); the
    // byte before each cut is the comma between two members.
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    std::size_t from = begin + 1;
    for (std::size_t cut : cuts) {
        pieces.emplace_back(from, cut - 1);
        from = cut;
    }
    pieces.emplace_back(from, end - 1);
    std::vector<std::vector<std::pair<std::string, T>>> parsed(pieces.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    index_detail::parallel(std::min(threads, pieces.size()), [&](std::size_t) {
        for (std::size_t i; ok && (i = next.fetch_add(1)) < pieces.size();) {
            std::string_view piece = text.substr(pieces[i].first, pieces[i].second - pieces[i].first);
            parsed[i].reserve(piece.size() / 250 + 16);
            // Only the one piece of an empty object may be empty.
            if (pieces.size() > 1 && Reader(piece).atEnd()) ok = false;
            else if (!readMembers(piece, parsed[i], readOne)) ok = false;
        }
    });
    if (!ok) return false;
    std::size_t total = out.size();
    for (const auto& members : parsed) total += members.size();
    out.reserve(total);
    // In file order, so a later member wins over an earlier one with the same key.
    for (auto& members : parsed) {
        for (auto& [key, value] : members) out.insert_or_assign(std::move(key), std::move(value));
        members = {};
    }
    r.seek(end);
    return true;
}

// A generation the next change would overflow.
bool acceptable(const State& s) { return s.generation != std::numeric_limits<std::int64_t>::max(); }

}  // namespace

namespace {

// Node addresses of a map. One walk of the node list: walking by bucket
// would hash every key again to find where each bucket ends.
template <class T>
std::vector<const std::pair<const std::string, T>*> nodesOf(const TextMap<T>& map) {
    std::vector<const std::pair<const std::string, T>*> out;
    out.reserve(map.size());
    for (const auto& node : map) out.push_back(&node);
    return out;
}

// Encoded bytes on their way to the file, in pieces of about a megabyte.
class Stream {
public:
    explicit Stream(const platform::files::PieceWriter& sink) : sink_(sink), w(1 << 20) {}
    bool ok() const { return ok_; }
    void put(std::string_view bytes) {
        if (ok_ && !bytes.empty()) ok_ = sink_(bytes);
    }
    void flush() {
        put(w.view());
        w.clear();
    }
    void flushIfBig() {
        if (w.size() >= (1u << 20)) flush();
    }

private:
    const platform::files::PieceWriter& sink_;
    bool ok_ = true;

public:
    Writer w;
};

// A map's members, encoded a slice per thread at a time, so memory stays a
// few slices whatever the size of the map.
template <class Node, class F>
void streamMap(Stream& out, const std::vector<Node>& nodes, F&& value) {
    constexpr std::size_t kSlice = 2048;
    out.w.ch('{');
    out.flush();
    const std::size_t t = index_detail::threadsFor(nodes.size());
    std::vector<Writer> slices;
    for (std::size_t i = 0; i < t; ++i) slices.emplace_back(kSlice * 256);
    bool first = true;
    for (std::size_t begin = 0; begin < nodes.size() && out.ok(); begin += t * kSlice) {
        index_detail::parallel(t, [&](std::size_t i) {
            Writer& w = slices[i];
            w.clear();
            const std::size_t from = std::min(nodes.size(), begin + i * kSlice);
            const std::size_t to = std::min(nodes.size(), from + kSlice);
            for (std::size_t k = from; k < to; ++k) {
                w.ch(',');
                w.key(nodes[k]->first);
                value(w, nodes[k]->second);
            }
        });
        for (Writer& w : slices) {
            std::string_view bytes = w.view();
            // Every member begins with a comma but the map's first.
            if (first && !bytes.empty()) bytes.remove_prefix(1), first = false;
            out.put(bytes);
        }
    }
    out.w.ch('}');
}

}  // namespace

class DriveIndex::State::Snapshot {
public:
    std::shared_ptr<Pin> pin;
    std::int64_t schema = 2, generation = 1, floor = 1;
    TextMap<Account> accounts;
    TextMap<std::int64_t> tombstones;
    std::optional<TextSet> kept;
    std::optional<TextMap<Shown>> binned;
    std::vector<const std::pair<const std::string, Item>*> items;
    std::vector<const std::pair<const std::string, Shown>*> shown;
    std::vector<const std::pair<const std::string, std::string>*> lead;

    void take(const State& s) {
        schema = s.schema;
        generation = s.generation;
        floor = s.floor;
        accounts = s.accounts;
        tombstones = s.tombstones;
        kept = s.kept;
        binned = s.binned;
        items = nodesOf(s.items);
        shown = nodesOf(s.shown);
        lead = nodesOf(s.lead);
    }

    bool write(const platform::files::PieceWriter& sink) const {
        Stream out(sink);
        Writer& w = out.w;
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
            out.flushIfBig();
        }
        w.ch('}');
        w.member(first, "items");
        streamMap(out, items, writeItem);
        w.member(first, "shown");
        streamMap(out, shown, writeShown);
        w.member(first, "lead");
        streamMap(out, lead, [](Writer& to, const std::string& id) { to.str(id); });
        w.member(first, "generation");
        w.i64(generation);
        w.member(first, "tombstones");
        w.ch('{');
        bool firstTomb = true;
        for (const auto& [id, g] : tombstones) {
            w.member(firstTomb, id);
            w.i64(g);
            out.flushIfBig();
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
            streamMap(out, nodesOf(*binned), writeShown);
        }
        w.ch('}');
        out.flush();
        return out.ok();
    }
};

std::shared_ptr<DriveIndex::State::Snapshot> DriveIndex::State::snapshot() {
    auto snap = std::make_shared<Snapshot>();
    if (!pinned.pin) pinned.pin = std::make_shared<Pin>();
    snap->pin = pinned.pin;
    snap->take(*this);
    return snap;
}

std::shared_ptr<DriveIndex::State::Pin> DriveIndex::State::unpin(std::shared_ptr<Snapshot>& snap) {
    std::shared_ptr<Pin> pin = std::move(snap->pin);
    snap.reset();
    // Only the state and this caller hold it: no snapshot is left.
    if (pin && pinned.pin == pin && pin.use_count() == 2) pinned.pin.reset();
    return pin;
}

bool DriveIndex::State::writeSnapshot(const std::string& path, const Snapshot& snap) {
    return platform::files::atomicWrite(path, [&](const platform::files::PieceWriter& write) { return snap.write(write); },
                                        0644);
}

std::string DriveIndex::State::encode() const {
    Snapshot snap;
    snap.take(*this);
    std::string text;
    snap.write([&](std::string_view piece) {
        text.append(piece);
        return true;
    });
    return text;
}

std::optional<DriveIndex::State> DriveIndex::State::readFile(const std::string& path) {
    try {
        // One descriptor for every reader, so a file replaced meanwhile is
        // never mixed with its successor; only a regular file, so a FIFO
        // cannot block and a directory cannot pass for a huge file.
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
        const std::size_t size = static_cast<std::size_t>(st.st_size);
        // A big file is read by several threads into one buffer that is
        // never zero-filled first.
        std::unique_ptr<char[]> buffer(new char[size + 1]);
        const std::size_t t = size > (64u << 20) ? index_detail::threadsFor(size / 300) : 1;
        std::atomic<bool> ok{true};
        index_detail::parallel(t, [&](std::size_t w) {
            std::size_t at = size * w / t, to = size * (w + 1) / t;
            while (ok && at < to) {
                ssize_t n = ::pread(fd, buffer.get() + at, to - at, static_cast<off_t>(at));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) ok = false;  // a file that shrank meanwhile
                else at += static_cast<std::size_t>(n);
            }
        });
        if (!ok) return std::nullopt;
        // A file that grew while it was read is read as its first `size`
        // bytes and will not decode unless complete.
        auto state = decode(std::string_view(buffer.get(), size));
        buffer.reset();
        if (state) state->childIndex.build(state->shown);
        return state;
    } catch (...) {
        // Out of memory (or threads) is one more file that cannot be read.
        return std::nullopt;
    }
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
            return recordMap(r, bytes, s.accounts, readAccount);
        }
        if (k == "items") {
            have |= 4;
            s.items.clear();
            return recordMap(r, bytes, s.items, readItem);
        }
        if (k == "shown") {
            have |= 8;
            s.shown.clear();
            return recordMap(r, bytes, s.shown, readShown);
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
            return recordMap(r, bytes, *s.binned, readShown);
        }
        return r.skip();
    });
    if (!ok || have != 255 || !r.atEnd() || s.schema != 2) return std::nullopt;
    if (!acceptable(s)) return std::nullopt;
    return s;
}

}  // namespace tarrow
