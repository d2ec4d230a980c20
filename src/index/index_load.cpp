// Reading the index file: one pass over the file, a piece at a time, with
// big maps decoded by several threads a batch at a time; no document tree
// is built and the file is never held whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <cstring>
#include <memory>
#include <type_traits>
#include <unordered_set>

#include "index/drive_index.hpp"
#include "index/index_bytes.hpp"
#include "index/index_detail.hpp"
#include "platform/memory.hpp"
#include "platform/mutex.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"

namespace tarrow {

namespace {

using State = DriveIndex::State;
using index_detail::utf8Length;

// ---------------------------------------------------------------- records

class Reader {
public:
    explicit Reader(std::string_view text)
        : base_(reinterpret_cast<const unsigned char*>(text.data())), p_(base_), end_(p_ + text.size()) {}

    std::size_t pos() const { return p_ - base_; }
    void seek(std::size_t at) { p_ = base_ + at; }

    // Called around every token: inlined, as the call cost more than the test.
    [[gnu::always_inline]] void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool atEnd() {
        ws();
        return p_ == end_;
    }
    [[gnu::always_inline]] bool peek(char c) {
        ws();
        return p_ < end_ && *p_ == static_cast<unsigned char>(c);
    }
    [[gnu::always_inline]] bool expect(char c) {
        if (!peek(c)) return false;
        ++p_;
        return true;
    }

    // Calls onKey(key) for every member; onKey must read the value. A key
    // without escapes is viewed in place, not copied.
    template <class F>
    bool object(F&& onKey) {
        if (!expect('{')) return false;
        if (expect('}')) return true;
        std::string escaped;
        while (true) {
            if (!peek('"')) return false;
            std::string_view key;
            const unsigned char* from = p_ + 1;
            const unsigned char* to = plainEnd(from, end_);
            if (to < end_ && *to == '"') {
                key = std::string_view(reinterpret_cast<const char*>(from), to - from);
                p_ = to + 1;
            } else {
                if (!string(escaped)) return false;
                key = escaped;
            }
            if (!expect(':') || !onKey(key)) return false;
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
        // Most strings are one plain run: assigned whole.
        const unsigned char* run = p_;
        p_ = plainEnd(p_, end_);
        if (p_ < end_ && *p_ == '"') {
            out.assign(reinterpret_cast<const char*>(run), p_ - run);
            ++p_;
            return true;
        }
        out.assign(reinterpret_cast<const char*>(run), p_ - run);
        while (true) {
            run = p_;
            p_ = plainEnd(p_, end_);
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
        const bool negative = p_ < end_ && *p_ == '-';
        if (negative) ++p_;
        if (p_ >= end_) return false;
        // The digits as one integer, while it stays exact in a double.
        std::uint64_t digits = 0;
        int count = 0, fraction = 0;
        auto take = [&] {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
                digits = digits * 10 + (*p_ - '0');
                ++count;
                ++p_;
            }
        };
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            take();
        } else {
            return false;
        }
        bool integral = true, exponent = false;
        if (p_ < end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
            const int before = count;
            take();
            fraction = count - before;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            exponent = true;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        isInt = false;
        if (integral && count <= 18) {
            i = negative ? -static_cast<std::int64_t>(digits) : static_cast<std::int64_t>(digits);
            isInt = true;
            d = static_cast<double>(i);
            return true;
        }
        // Up to 15 digits over a power of ten up to 1e22 are both exact in a
        // double, and one division rounds correctly: the value from_chars gives.
        if (!integral && !exponent && count <= 15 && fraction <= 22) {
            d = static_cast<double>(digits) / kTens[fraction];
            if (negative) d = -d;
            return true;
        }
        auto* s = reinterpret_cast<const char*>(start);
        auto* e = reinterpret_cast<const char*>(p_);
        if (integral) {
            auto r = std::from_chars(s, e, i);
            if (r.ec == std::errc() && r.ptr == e) {
                isInt = true;
                d = static_cast<double>(i);
                return true;
            }
        }
        // A value no double holds (1e400) is refused, as a plain decoder refuses it.
        auto r = std::from_chars(s, e, d);
        return r.ec == std::errc() && r.ptr == e;
    }
    static constexpr double kTens[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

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
            case '{': return object([&](std::string_view) { return skip(depth + 1); });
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
    // The first byte from p on that a string cannot hold as it is: a quote,
    // a backslash, a control character or the start of a multi-byte one.
    // Without SSE2, eight bytes at a time: a flag marks its byte exactly
    // when no lower byte is flagged.
    [[gnu::always_inline]] static const unsigned char* plainEnd(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
        // Sixteen at a time where the machine has it: as signed bytes, both
        // control and non-ASCII bytes are below a space.
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
        while (end - p >= 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                             _mm_cmplt_epi8(x, space));
            if (const int mask = _mm_movemask_epi8(hit)) return p + std::countr_zero(static_cast<unsigned>(mask));
            p += 16;
        }
#endif
        while (end - p >= 8) {
            std::uint64_t x;
            std::memcpy(&x, p, 8);
            if (const std::uint64_t hit = index_detail::specialBytes(x)) {
                if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(hit) / 8;
                break;
            }
            p += 8;
        }
        while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
        return p;
    }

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
    bool ok = r.object([&](std::string_view k) {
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

// A record's member name: compared at a size known when compiled, which
// the compiler does inline (a call per member cost more than the test).
template <std::size_t N>
[[gnu::always_inline]] inline bool is(std::string_view k, const char (&word)[N]) {
    return k.size() == N - 1 && std::memcmp(k.data(), word, N - 1) == 0;
}

bool readItem(Reader& r, DriveIndex::Item& it) {
    unsigned have = 0;
    bool ok = r.object([&](std::string_view k) {
        switch (k.size()) {
            case 4:
                if (is(k, "name")) return (have |= 1, r.string(it.name));
                if (is(k, "size")) return (have |= 2, r.integer(it.size));
                break;
            case 6:
                if (is(k, "remote")) return (have |= 4, r.string(it.remote));
                break;
            case 7:
                if (is(k, "account")) return (have |= 8, r.string(it.account));
                if (is(k, "created")) return optDate(r, it.created);
                break;
            case 8:
                if (is(k, "isFolder")) return (have |= 16, r.boolean(it.isFolder));
                if (is(k, "revision")) return (have |= 32, r.string(it.revision));
                if (is(k, "modified")) return optDate(r, it.modified);
                break;
            case 12:
                if (is(k, "remoteParent")) return (have |= 64, r.string(it.remoteParent));
                break;
        }
        return r.skip();
    });
    return ok && have == 127;
}

bool readShown(Reader& r, DriveIndex::Shown& e) {
    unsigned have = 0;
    bool ok = r.object([&](std::string_view k) {
        switch (k.size()) {
            case 2:
                if (is(k, "id")) return (have |= 1, r.string(e.id));
                break;
            case 4:
                if (is(k, "name")) return (have |= 2, r.string(e.name));
                if (is(k, "size")) return (have |= 4, r.integer(e.size));
                if (is(k, "kept")) {
                    if (r.null()) return (e.kept.reset(), true);
                    e.kept.emplace();
                    return r.boolean(*e.kept);
                }
                break;
            case 6:
                if (is(k, "parent")) return (have |= 8, r.string(e.parent));
                break;
            case 7:
                // Negative is below every anchor and never written by the index.
                if (is(k, "changed")) return (have |= 16, r.integer(e.changed) && e.changed >= 0);
                if (is(k, "created")) return optDate(r, e.created);
                break;
            case 8:
                if (is(k, "isFolder")) return (have |= 32, r.boolean(e.isFolder));
                if (is(k, "revision")) return (have |= 64, r.string(e.revision));
                if (is(k, "modified")) return optDate(r, e.modified);
                break;
        }
        return r.skip();
    });
    return ok && have == 127;
}


// ---------------------------------------------------------------- the input

// Reads a file's pieces on a thread of its own, up to two ahead of the
// decoder, so the disk and the decoding overlap. Without a thread, the
// pieces are read when asked for.
class Ahead {
public:
    struct Piece {
        platform::PageBuffer bytes{0};
        std::size_t size = 0;
    };

    Ahead(int fd, std::size_t size, std::size_t piece) : fd_(fd), size_(size), piece_(piece) {
        // Read past the page cache where the pieces allow it: the kernel then
        // neither copies the file nor files a page-cache page for every 4 KiB.
        const int flags = ::fcntl(fd_, F_GETFL);
        direct_ = flags >= 0 && (flags & O_DIRECT);
        if (direct_ && piece_ % kAlign != 0) buffered();
        if (!direct_) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
        }
    }
    ~Ahead() {
        {
            platform::MutexLock lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    Ahead(const Ahead&) = delete;
    Ahead& operator=(const Ahead&) = delete;

    // The next piece into `out`: 1, or 0 at the end, or -1 on a failure.
    int take(Piece& out) {
        if (!thread_.joinable()) {
            if (at_ >= size_) return 0;
            if (!read(out)) return -1;
            return 1;
        }
        platform::UniqueLock lock(mutex_);
        changed_.wait(lock.native(), [&]() REQUIRES(mutex_) { return !ready_.empty() || done_; });
        if (ready_.empty()) return failed_ ? -1 : 0;
        out = std::move(ready_.front());
        ready_.pop_front();
        changed_.notify_all();
        return 1;
    }
    // A piece's buffer, free to be read into again.
    void recycle(Piece&& used) {
        if (!used.bytes.data()) return;
        platform::MutexLock lock(mutex_);
        if (spare_.size() < 2) spare_.push_back(std::move(used.bytes));
    }

private:
    static constexpr std::size_t kAlign = 4096;  // what direct reads are aligned to
    const int fd_;
    const std::size_t size_, piece_;
    bool direct_ = false;

    static std::size_t blocks(std::size_t bytes) { return (bytes + kAlign - 1) / kAlign * kAlign; }
    void buffered() {
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT);
        direct_ = false;
    }
    std::size_t at_ = 0;  // next offset to read
    std::thread thread_;
    platform::Mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> ready_ GUARDED_BY(mutex_);
    std::vector<platform::PageBuffer> spare_ GUARDED_BY(mutex_);
    bool stop_ GUARDED_BY(mutex_) = false;
    bool done_ GUARDED_BY(mutex_) = false;
    bool failed_ GUARDED_BY(mutex_) = false;

    // No further than the size the file had when opened: a file that shrank
    // meanwhile is a failure, one that grew is read as its first `size` bytes.
    bool read(Piece& out) {
        const std::size_t want = std::min(piece_, size_ - at_);
        {
            platform::MutexLock lock(mutex_);
            if (!spare_.empty()) {
                out.bytes = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        // Every buffer has room for a whole piece, so one can serve again;
        // a direct read of the last piece asks for whole blocks.
        if (!out.bytes.data()) out.bytes = platform::PageBuffer(blocks(std::min(piece_, size_)));
        out.size = want;
        // Reads no longer than the kernel reads ahead come back sooner than
        // one read of the whole piece.
        constexpr std::size_t kRead = 4u << 20;
        for (std::size_t got = 0; got < want;) {
            std::size_t ask = std::min(want - got, kRead);
            if (direct_) ask = blocks(ask);
            ssize_t n = ::pread(fd_, out.bytes.data() + got, ask, static_cast<off_t>(at_ + got));
            if (n < 0 && errno == EINTR) continue;
            // A file system or device that takes the flag but not the read: read as usual.
            if (n < 0 && errno == EINVAL && direct_) {
                buffered();
                continue;
            }
            if (n <= 0) return false;
            // The file may have grown since it was measured: only its first bytes count.
            got += std::min(static_cast<std::size_t>(n), want - got);
        }
        at_ += want;
        return true;
    }
    void run() {
        bool ok = true;
        while (ok && at_ < size_) {
            {
                platform::UniqueLock lock(mutex_);
                changed_.wait(lock.native(), [&]() REQUIRES(mutex_) { return stop_ || ready_.size() < 2; });
                if (stop_) break;
            }
            Piece p;
            try {
                ok = read(p);
            } catch (...) {
                ok = false;  // out of memory
            }
            {
                platform::MutexLock lock(mutex_);
                if (ok) ready_.push_back(std::move(p));
            }
            changed_.notify_all();
        }
        {
            platform::MutexLock lock(mutex_);
            done_ = true;
            failed_ = !ok;
        }
        changed_.notify_all();
    }
};

// The text to decode: all of it at once, or a file read a piece at a time
// through one descriptor, so a file replaced meanwhile is never mixed with
// its successor.
class Source {
public:
    explicit Source(std::string_view text) : text_(text), total_(text.size()) {}
    Source(int fd, std::size_t size, std::size_t piece) : total_(size) {
        piece_ = piece ? piece : 16u << 20;
        ahead_ = std::make_unique<Ahead>(fd, size, piece_);
    }

    std::string_view view() const {
        return ahead_ ? std::string_view(buf_.data() + begin_, end_ - begin_) : text_;
    }
    void consume(std::size_t n) {
        if (ahead_) begin_ += n;
        else text_.remove_prefix(n);
        consumed_ += n;
    }
    // Bytes not yet consumed.
    std::size_t left() const { return total_ - consumed_; }
    bool failed() const { return failed_; }
    // About how much of the text is in view at a time.
    std::size_t piece() const { return ahead_ ? piece_ : text_.size(); }
    // Appends the next piece to the view; false at the end or on a failure.
    bool more() {
        if (!ahead_) return false;
        Ahead::Piece next;
        if (int got = ahead_->take(next); got <= 0) {
            failed_ = got < 0;
            return false;
        }
        if (begin_ > 0) {
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        // A value longer than a piece makes the buffer grow to hold it.
        if (cap_ - end_ < next.size) {
            std::size_t cap = std::max(cap_ * 2, end_ + 2 * next.size);
            platform::PageBuffer bigger(cap);
            if (end_) std::memcpy(bigger.data(), buf_.data(), end_);
            buf_ = std::move(bigger);
            cap_ = cap;
        }
        std::memcpy(buf_.data() + end_, next.bytes.data(), next.size);
        end_ += next.size;
        ahead_->recycle(std::move(next));
        return true;
    }

private:
    std::string_view text_;
    std::size_t piece_ = 0;
    std::unique_ptr<Ahead> ahead_;
    // On pages of their own, filled in one call rather than a fault a page:
    // the load's fresh memory is most of its cost.
    platform::PageBuffer buf_{0};
    std::size_t cap_ = 0, begin_ = 0, end_ = 0;
    std::size_t total_ = 0, consumed_ = 0;
    bool failed_ = false;
};

// Where values end, found without decoding them and resumable when the view
// grows. Only positions are trusted from here: every byte is decoded
// strictly afterwards.
struct Scan {
    std::size_t at = 0;  // next offset of the view to look at
    int depth = 0;
    bool inString = false;
    std::size_t stringStart = 0;
    // Inside an object: depth-0 commas are noted instead of ending the scan.
    bool members = false;
    std::size_t every = 0;            // cuts at least this far apart
    std::vector<std::size_t> cuts;    // depth-0 commas where a batch may be split
    std::size_t lastComma = std::string_view::npos;
    std::size_t cutFrom = 0;          // where the spacing of the next cut counts from

    enum Result { stop, more, bad };

    // Scans on to the first depth-0 closing bracket (or, outside an object,
    // comma): its offset in `end`.
    Result run(std::string_view v, std::size_t& end) {
        const char* s = v.data();
        const std::size_t n = v.size();
        std::size_t p = at;
        while (p < n) {
            if (inString) {
                const std::size_t q = quoteFrom(s, p, n);
                if (q == n) {
                    p = n;
                    break;
                }
                std::size_t slashes = 0;
                while (q - slashes - 1 > stringStart && s[q - slashes - 1] == '\\') ++slashes;
                p = q + 1;
                if (slashes % 2 == 0) inString = false;
                continue;
            }
            // Most bytes between strings are none of these.
            while (p < n && !kStructural[static_cast<unsigned char>(s[p])]) ++p;
            if (p == n) break;
            char c = s[p];
            if (c == '"') {
                inString = true;
                stringStart = p;
            } else if (c == '{' || c == '[') {
                if (++depth > 256) return bad;
            } else if (c == '}' || c == ']') {
                if (depth == 0) {
                    at = p;
                    end = p;
                    return stop;
                }
                --depth;
            } else if (c == ',' && depth == 0) {
                if (!members) {
                    at = p;
                    end = p;
                    return stop;
                }
                if (p - (cuts.empty() ? cutFrom : cuts.back()) >= every) cuts.push_back(p);
                lastComma = p;
            }
            ++p;
        }
        at = p;
        return more;
    }
    static constexpr auto kStructural = [] {
        std::array<bool, 256> t{};
        for (unsigned char c : std::string_view("\"{}[],")) t[c] = true;
        return t;
    }();
    // The offset of the first quote from p on, or n. Strings are short: eight
    // bytes at a time, inline, rather than a call per string.
    static std::size_t quoteFrom(const char* s, std::size_t p, std::size_t n) {
        if constexpr (std::endian::native == std::endian::little) {
            for (; n - p >= 8; p += 8) {
                std::uint64_t x;
                std::memcpy(&x, s + p, 8);
                if (const std::uint64_t hit = index_detail::zeroBytes(x ^ (index_detail::kOnes * '"')))
                    return p + std::countr_zero(hit) / 8;
            }
        }
        while (p < n && s[p] != '"') ++p;
        return p;
    }
    // Hands over the cuts up to the last comma, which ends a batch.
    std::vector<std::size_t> takeCuts() {
        std::vector<std::size_t> taken = std::move(cuts);
        cuts.clear();
        cutFrom = lastComma;
        lastComma = std::string_view::npos;
        return taken;
    }
    // After the first n bytes of the view were consumed.
    void shift(std::size_t n) {
        at -= n;
        stringStart -= n;
        for (std::size_t& cut : cuts) cut -= n;
        if (lastComma != std::string_view::npos) lastComma -= n;
        cutFrom = cutFrom >= n ? cutFrom - n : 0;
    }
};

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Members `"key":value`, comma-separated, to the end of the text, each
// made into a node of its own in file order; the caller links them. With
// `closedAt`, a closing brace after a member also ends them: its offset.
template <class T, class F>
bool readMembers(std::string_view text, std::vector<typename TextMap<T>::node_type>& out, F& readOne,
                 std::size_t* closedAt = nullptr) {
    // Makes nodes of the state's map type, one at a time: it holds one, so
    // it needs no hash, and the state's map hashes each key as it links it.
    struct NoHash {
        std::size_t operator()(const std::string&) const noexcept { return 0; }
    };
    using Maker = std::unordered_map<std::string, T, NoHash, std::equal_to<>>;
    static_assert(std::is_same_v<typename Maker::node_type, typename TextMap<T>::node_type>);
    Maker maker;
    Reader r(text);
    while (true) {
        std::string key;
        if (!r.peek('"') || !r.string(key) || !r.expect(':')) return false;
        auto made = maker.try_emplace(std::move(key)).first;
        if (!readOne(r, made->second)) return false;
        out.push_back(maker.extract(made));
        if (r.atEnd()) return true;
        if (closedAt && r.peek('}')) {
            *closedAt = r.pos();
            return true;
        }
        if (!r.expect(',')) return false;
    }
}

// One piece of a batch decoded on its thread, with room made for what it
// holds first.
template <class T, class F>
bool decodePiece(std::string_view text, std::vector<typename TextMap<T>::node_type>& made, F& readOne,
                 std::size_t* closedAt = nullptr) {
    made.reserve(text.size() / 250 + 16);
    // The records take about 1.7 times their text.
    platform::WarmHeap warm(text.size() * 2);
    return readMembers<T>(text, made, readOne, closedAt);
}

// Jobs numbered in file order and run in that order, one at a time: on a
// thread of their own once started, else by whoever hands one over and finds
// none running (and by finish).
template <class Job>
class InOrder {
public:
    explicit InOrder(std::function<void(Job&)> run) : run_(std::move(run)) {}
    // Jobs not run yet are dropped.
    ~InOrder() {
        {
            platform::MutexLock lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    InOrder(const InOrder&) = delete;
    InOrder& operator=(const InOrder&) = delete;

    // Best effort: without a thread the callers run the jobs.
    void start() {
        if (thread_.joinable()) return;
        try {
            thread_ = std::thread([this] { loop(); });
        } catch (...) {
        }
    }
    bool started() const { return thread_.joinable(); }

    // Numbers for the next n jobs.
    std::size_t claim(std::size_t n) {
        platform::MutexLock lock(mutex_);
        const std::size_t first = done_ + jobs_.size();
        jobs_.resize(jobs_.size() + n);
        return first;
    }
    void put(std::size_t at, Job&& job) {
        {
            platform::MutexLock lock(mutex_);
            Slot& slot = jobs_[at - done_];
            slot.job = std::move(job);
            slot.ready = true;
        }
        if (started()) {
            changed_.notify_all();
            return;
        }
        // One missed here is run by the next caller or by finish.
        std::unique_lock running(running_, std::try_to_lock);
        if (running) runReady();
    }
    // Runs or waits for every job claimed, all of them put; false when one failed.
    bool finish() {
        if (!started()) {
            std::lock_guard running(running_);
            runReady();
            platform::MutexLock lock(mutex_);
            return jobs_.empty();
        }
        {
            platform::MutexLock lock(mutex_);
            finishing_ = true;
        }
        changed_.notify_all();
        thread_.join();
        platform::MutexLock lock(mutex_);
        return !failed_ && jobs_.empty();
    }

private:
    struct Slot {
        bool ready = false;
        Job job;
    };
    const std::function<void(Job&)> run_;
    std::thread thread_;
    // Held while running jobs without a thread of their own; guards no field.
    // Stays a plain std::mutex: it is tried, which the annotated guards do
    // not offer, so its order before mutex_ is not checked.
    std::mutex running_;
    platform::Mutex mutex_;  // guards what follows; taken after running_
    std::condition_variable changed_;
    std::deque<Slot> jobs_ GUARDED_BY(mutex_);  // jobs_[0] is job number done_
    std::size_t done_ GUARDED_BY(mutex_) = 0;
    bool stop_ GUARDED_BY(mutex_) = false;
    bool finishing_ GUARDED_BY(mutex_) = false;
    bool failed_ GUARDED_BY(mutex_) = false;

    // The first job when it is ready, taken off the list.
    bool take(Job& job) REQUIRES(mutex_) {
        if (jobs_.empty() || !jobs_.front().ready) return false;
        job = std::move(jobs_.front().job);
        jobs_.pop_front();
        ++done_;
        return true;
    }
    void runReady() {
        while (true) {
            Job job;
            {
                platform::MutexLock lock(mutex_);
                if (!take(job)) return;
            }
            run_(job);
        }
    }
    void loop() {
        platform::UniqueLock lock(mutex_);
        while (true) {
            changed_.wait(lock.native(), [&]() REQUIRES(mutex_) { return stop_ || finishing_ || (!jobs_.empty() && jobs_.front().ready); });
            Job job;
            if (stop_ || !take(job)) return;  // finishing with every job run
            lock.unlock();
            try {
                run_(job);
            } catch (...) {
                lock.lock();
                failed_ = true;  // out of memory
                return;
            }
            lock.lock();
        }
    }
};

// A map whose merge may still be going on.
class Merge {
public:
    virtual ~Merge() = default;
    // Whether it runs on a thread of its own.
    virtual bool ahead() const = 0;
    // Waits for every step handed over; false when one failed.
    virtual bool finish() = 0;
};

// Puts a map's decoded nodes into it in file order. A map bigger than what
// is in view at once is merged on a thread of its own, and its entries
// linked into the child index on another behind it: the merge is the
// slowest serial step of a load, and so the decoding of the next pieces,
// and of the next map with its own merge, go on meanwhile. A small map is
// merged by the decoding threads as they finish.
template <class T>
class Merger : public Merge {
public:
    using Node = typename TextMap<T>::node_type;
    struct Step {
        std::vector<Node> nodes;
        std::size_t roomTimes = 0, roomOver = 0;  // room for out.size() * times / over first
    };

    // `links`: the child index each new entry goes into, or null.
    Merger(TextMap<T>& out, index_detail::NodeList<T>* nodes, State::ChildIndex* links)
        : out_(out), nodes_(nodes), links_(links) {}

    void goAhead() {
        steps_.start();
        if (links_) linking_.start();
    }
    bool ahead() const override { return steps_.started(); }
    // Numbers for the next n steps, in file order.
    std::size_t claim(std::size_t n) { return steps_.claim(n); }
    // Step `at`: its nodes go in after those of the steps before it.
    void handOver(std::size_t at, std::vector<Node>&& made) { steps_.put(at, Step{std::move(made)}); }
    // Step `at`: room for out.size() * times / over members, made when the
    // steps before it are in, so that the guess counts what they held.
    void roomAt(std::size_t at, std::size_t times, std::size_t over) { steps_.put(at, Step{{}, times, over}); }
    bool finish() override {
        const bool merged = steps_.finish();
        return linking_.finish() && linkingOk_ && merged;
    }

private:
    // Entries to link, or none and the index to be made again on first use.
    struct Links {
        std::vector<const DriveIndex::Shown*> entries;
        bool drop = false;
    };

    TextMap<T>& out_;
    index_detail::NodeList<T>* const nodes_;
    State::ChildIndex* const links_;
    bool dropped_ = false;  // the child index is to be made again: nothing more to link
    bool linkingOk_ = true;
    // Last, so that they stop before the rest goes; the merge, which hands
    // over to the linking, first.
    InOrder<Links> linking_{[this](Links& l) {
        if (l.drop) links_->invalidate();
        else links_->link(l.entries);
    }};
    InOrder<Step> steps_{[this](Step& step) { mergeOne(step); }};

    void mergeOne(Step& step) {
        if (step.roomOver) {
            const std::size_t n = out_.size() * step.roomTimes / step.roomOver;
            out_.reserve(n);
            if (nodes_) nodes_->reserve(n);
        }
        const std::size_t total = out_.size() + step.nodes.size();
        if (out_.bucket_count() * out_.max_load_factor() < total) out_.reserve(std::max(total, out_.size() * 2));
        Links linked;
        if (links_ && !dropped_) linked.entries.reserve(step.nodes.size());
        for (std::size_t i = 0; i < step.nodes.size(); ++i) {
            auto put = out_.insert(std::move(step.nodes[i]));
            if (put.inserted) {
                if (nodes_) nodes_->push_back(&*put.position);
                if constexpr (std::is_same_v<T, DriveIndex::Shown>)
                    if (links_ && !dropped_) linked.entries.push_back(&put.position->second);
                continue;
            }
            // The record that changes under its key may sit under another
            // parent: the index is made again on first use. The linking may
            // still be reading the record, so it ends first.
            if (links_ && !dropped_) {
                dropped_ = true;
                linked.entries.clear();
                linking_.put(linking_.claim(1), Links{{}, true});
                linkingOk_ = linking_.finish();
            }
            // A later member wins over an earlier one with the same key.
            put.position->second = std::move(put.node.mapped());
        }
        if (!linked.entries.empty()) linking_.put(linking_.claim(1), std::move(linked));
    }
};

class Decoder {
public:
    // `linkChildren`: the state's child index is made as the entries arrive.
    Decoder(Source& in, bool linkChildren) : in_(in), linkChildren_(linkChildren) {}

    std::optional<State> run();

private:
    Source& in_;
    const bool linkChildren_;
    State s_;
    const TextMap<DriveIndex::Shown>* children_ = nullptr;  // the map whose entries are linked
    index_detail::NodeList<DriveIndex::Item> items_;
    index_detail::NodeList<DriveIndex::Shown> shown_;
    index_detail::NodeList<std::string> lead_;
    // Members decoded by the last map and by the last items map, kept or not.
    std::size_t decoded_ = 0, itemsDecoded_ = 0;
    std::set<std::string, std::less<>> seen_;  // top-level keys
    // Merges still going on, of maps the decoding has left; they end before
    // their maps are touched again (a key given twice) and before the state
    // is answered. Last, so they stop before what they fill goes.
    std::vector<std::unique_ptr<Merge>> merging_;

    // A map read to its end: its merge is waited for, or, on a thread of its
    // own, left to go on.
    bool ended(std::unique_ptr<Merge> merger) {
        if (!merger->ahead()) return merger->finish();
        merging_.push_back(std::move(merger));
        return true;
    }

    bool finishMerges() {
        bool ok = true;
        for (auto& m : merging_) ok = m->finish() && ok;
        merging_.clear();
        return ok;
    }

    // Skips white space; false at the end of the input.
    bool ws() {
        while (true) {
            std::string_view v = in_.view();
            std::size_t i = 0;
            while (i < v.size() && isSpace(v[i])) ++i;
            in_.consume(i);
            if (i < v.size()) return true;
            if (!in_.more()) return false;
        }
    }
    bool peek(char c) { return ws() && in_.view()[0] == c; }
    // Runs the scan until it stops, reading on as needed.
    bool scanTo(Scan& scan, std::size_t& end) {
        while (true) {
            switch (scan.run(in_.view(), end)) {
                case Scan::stop: return true;
                case Scan::bad: return false;
                case Scan::more:
                    if (!in_.more()) return false;
            }
        }
    }
    bool key(std::string& out);
    bool value(const std::string& key, unsigned& have);
    // `expect`: the members to make room for, 0 to guess from the first batch
    // that the rest of the file is this map and another of its size.
    template <class T, class F>
    bool map(TextMap<T>& out, F&& readOne, std::type_identity_t<index_detail::NodeList<T>>* nodes,
             std::optional<std::size_t> expect = std::nullopt);
    // Decodes the members in `text`, cut into pieces at `cuts`, on several
    // threads and hands them to `merger`; `alongside` runs on one of the
    // decoding threads meanwhile.
    template <class T, class F>
    bool batch(std::string_view text, const std::vector<std::size_t>& cuts, Merger<T>& merger, F& readOne,
               const std::function<void()>& alongside = {});
    // Threads to decode `bytes` cut into `pieces` with: a merge on its own
    // thread is the slowest step, so it is left a CPU when there are a few.
    template <class T>
    static std::size_t decodingThreads(const Merger<T>& merger, std::size_t bytes, std::size_t pieces) {
        std::size_t threads = index_detail::threadsFor(0, bytes / 300);
        if (merger.ahead() && threads > 2) --threads;
        return std::min(pieces, threads);
    }
    // Members of records cut where one record seems to end and the next key
    // to begin; see guessedBatch.
    template <class T, class F>
    void guessedMembers(Merger<T>& merger, F& readOne, std::size_t every, bool& first, bool& closed,
                        const std::function<void()>& afterFirst);
    // Decodes the members in `v` up to its last cut, at each of `cuts` a
    // guess. A piece that decodes to exactly its end, after pieces that did,
    // proves the cut after it, so every member handed over is one a scan
    // would have found. Answers where they end: the comma after the last
    // good piece, the map's closing brace (`closed`), or 0 when none is good.
    template <class T, class F>
    std::size_t guessedBatch(std::string_view v, const std::vector<std::size_t>& cuts, Merger<T>& merger,
                             F& readOne, bool& closed);
};

// A member's key: the whole string is in view before it is decoded.
bool Decoder::key(std::string& out) {
    if (!peek('"')) return false;
    std::size_t from = 1, end = 0;
    while (!end) {
        std::string_view v = in_.view();
        while (from < v.size()) {
            const void* found = std::memchr(v.data() + from, '"', v.size() - from);
            if (!found) {
                from = v.size();
                break;
            }
            std::size_t q = static_cast<const char*>(found) - v.data();
            std::size_t slashes = 0;
            while (q - slashes - 1 > 0 && v[q - slashes - 1] == '\\') ++slashes;
            from = q + 1;
            if (slashes % 2 == 0) {
                end = from;
                break;
            }
        }
        if (!end && !in_.more()) return false;
    }
    Reader r(in_.view().substr(0, end));
    if (!r.string(out) || !r.atEnd()) return false;
    in_.consume(end);
    if (!peek(':')) return false;
    in_.consume(1);
    return ws();
}

template <class T, class F>
bool Decoder::batch(std::string_view text, const std::vector<std::size_t>& cuts, Merger<T>& merger, F& readOne,
                    const std::function<void()>& alongside) {
    // Pieces [0, cut0), (cut0, cut1), ..., (cutN, end): each holds whole
    // members, and none may be empty.
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (cut >= text.size()) break;
        pieces.push_back(text.substr(from, cut - from));
        from = cut + 1;
    }
    pieces.push_back(text.substr(from));
    for (std::string_view piece : pieces)
        if (Reader(piece).atEnd()) return false;
    // Each piece is decoded into nodes on its thread, so records and their
    // nodes are made in parallel; the nodes then go into the map as they
    // are, in file order.
    const std::size_t first = merger.claim(pieces.size());
    const std::size_t threads = decodingThreads(merger, text.size(), pieces.size());
    std::atomic<std::size_t> next{0}, count{0};
    std::atomic<bool> ok{true};
    std::atomic<bool> sideTaken{!alongside};
    index_detail::parallel(threads, [&](std::size_t) {
        if (!sideTaken.exchange(true)) alongside();
        for (std::size_t i; ok && (i = next.fetch_add(1)) < pieces.size();) {
            std::vector<typename TextMap<T>::node_type> made;
            if (!decodePiece<T>(pieces[i], made, readOne)) {
                ok = false;
                return;
            }
            count += made.size();
            merger.handOver(first + i, std::move(made));
        }
    });
    decoded_ += count;
    return ok;
}

template <class T, class F>
std::size_t Decoder::guessedBatch(std::string_view v, const std::vector<std::size_t>& cuts, Merger<T>& merger,
                                  F& readOne, bool& closed) {
    struct Piece {
        std::string_view text;
        std::size_t from = 0;
        std::vector<typename TextMap<T>::node_type> made;
        bool ok = false;
        std::size_t closedAt = std::string_view::npos;
    };
    std::vector<Piece> pieces(cuts.size());
    for (std::size_t i = 0, from = 0; i < cuts.size(); from = cuts[i] + 1, ++i) {
        pieces[i].from = from;
        pieces[i].text = v.substr(from, cuts[i] - from);
    }
    const std::size_t threads = decodingThreads(merger, cuts.back(), pieces.size());
    // No piece after one that failed or closed the map is needed.
    std::atomic<std::size_t> next{0}, stop{pieces.size()};
    index_detail::parallel(threads, [&](std::size_t) {
        for (std::size_t i; (i = next.fetch_add(1)) < pieces.size();) {
            if (i > stop.load()) continue;
            Piece& p = pieces[i];
            p.ok = decodePiece<T>(p.text, p.made, readOne, &p.closedAt);
            if (!p.ok || p.closedAt != std::string_view::npos)
                for (std::size_t was = stop.load(); i < was && !stop.compare_exchange_weak(was, i);) {
                }
        }
    });
    std::size_t good = 0;
    while (good < pieces.size() && pieces[good].ok && pieces[good].closedAt == std::string_view::npos) ++good;
    closed = good < pieces.size() && pieces[good].ok;
    const std::size_t use = good + (closed ? 1 : 0);
    if (use) {
        // The map goes on past this batch: its merge on a thread of its own.
        if (!closed) merger.goAhead();
        const std::size_t first = merger.claim(use);
        for (std::size_t i = 0; i < use; ++i) {
            decoded_ += pieces[i].made.size();
            merger.handOver(first + i, std::move(pieces[i].made));
        }
    }
    if (closed) return pieces[good].from + pieces[good].closedAt;
    return good ? cuts[good - 1] : 0;
}

template <class T, class F>
void Decoder::guessedMembers(Merger<T>& merger, F& readOne, std::size_t every, bool& first, bool& closed,
                             const std::function<void()>& afterFirst) {
    while (true) {
        const std::string_view v = in_.view();
        // A record ends with a brace, and a comma and a key follow it.
        std::vector<std::size_t> cuts;
        for (std::size_t from = every; from < v.size();) {
            const std::size_t at = v.find("},\"", from);
            if (at == std::string_view::npos) break;
            cuts.push_back(at + 1);
            from = at + 1 + every;
        }
        if (cuts.empty()) {
            // Nothing to guess in a piece's worth, or at the end: the scan goes on.
            if (v.size() >= in_.piece() || !in_.more()) return;
            continue;
        }
        const std::size_t upTo = guessedBatch(v, cuts, merger, readOne, closed);
        if (closed) {
            in_.consume(upTo + 1);
            return;
        }
        if (!upTo) return;
        in_.consume(upTo + 1);
        if (first) afterFirst();
        first = false;
        // A guess that failed: the scan goes on from the last good one.
        if (upTo != cuts.back()) return;
    }
}

// A map of records, decoded a batch of whole members at a time, so memory
// holds about one piece of the file and its records.
template <class T, class F>
bool Decoder::map(TextMap<T>& out, F&& readOne, std::type_identity_t<index_detail::NodeList<T>>* nodes,
                  std::optional<std::size_t> expect) {
    out.clear();
    if (nodes) nodes->clear();
    decoded_ = 0;
    in_.consume(1);  // '{'
    // Room made once, so a million records are not hashed again at every growth.
    if (expect && *expect) {
        out.reserve(*expect);
        if (nodes) nodes->reserve(*expect);
    }
    State::ChildIndex* links = nullptr;
    if constexpr (std::is_same_v<T, DriveIndex::Shown>)
        if (nodes && children_ == &out) links = &s_.childIndex;
    auto merger = std::make_unique<Merger<T>>(out, nodes, links);
    const std::size_t startLeft = in_.left();
    auto roomAfterFirst = [&](Merger<T>& m) {
        if (expect && !*expect) m.roomAt(m.claim(1), startLeft / 2, std::max<std::size_t>(startLeft - in_.left(), 1));
    };
    // Cuts a batch of about a piece into a few slices per thread.
    const std::size_t piece = in_.piece();
    const std::size_t every = std::max<std::size_t>(piece / (index_detail::threadsFor(0, piece / 300) * 8), 64);
    bool first = true;
    // Records are cut without a scan while the guesses hold.
    if constexpr (std::is_same_v<T, DriveIndex::Item> || std::is_same_v<T, DriveIndex::Shown>) {
        bool closed = false;
        guessedMembers(*merger, readOne, every, first, closed, [&] { roomAfterFirst(*merger); });
        if (closed) return ended(std::move(merger));
    }
    Scan scan;
    scan.members = true;
    scan.every = every;
    std::size_t end = 0;
    Scan::Result r = scan.run(in_.view(), end);
    while (true) {
        if (r == Scan::bad) return false;
        if (r == Scan::stop) {
            std::string_view v = in_.view();
            if (v[end] != '}') return false;
            // Only an empty object may have nothing between its braces.
            bool empty = first && scan.cuts.empty() && Reader(v.substr(0, end)).atEnd();
            if (!empty && !batch(v.substr(0, end), scan.cuts, *merger, readOne)) return false;
            in_.consume(end + 1);
            return ended(std::move(merger));
        }
        if (scan.lastComma == std::string_view::npos) {
            if (!in_.more()) return false;
            r = scan.run(in_.view(), end);
            continue;
        }
        // The members up to the last comma are decoded while the next piece,
        // read first, is scanned.
        merger->goAhead();
        const std::size_t upTo = scan.lastComma;
        const std::vector<std::size_t> cuts = scan.takeCuts();
        if (!in_.more()) return false;
        const std::string_view v = in_.view();
        if (!batch(v.substr(0, upTo), cuts, *merger, readOne, [&] { r = scan.run(v, end); })) return false;
        in_.consume(upTo + 1);
        scan.shift(upTo + 1);
        if (r == Scan::stop) end -= upTo + 1;
        if (first) roomAfterFirst(*merger);
        first = false;
    }
}

bool Decoder::value(const std::string& k, unsigned& have) {
    // A key given again replaces what a merge may still be filling.
    if (!seen_.insert(k).second && !finishMerges()) return false;
    const bool object = in_.view()[0] == '{';
    if (object) {
        if (k == "accounts") return (have |= 2, map(s_.accounts, readAccount, nullptr));
        if (k == "items") {
            have |= 4;
            if (!map(s_.items, readItem, &items_, 0)) return false;
            itemsDecoded_ = decoded_;
            return true;
        }
        if (k == "shown") {
            have |= 8;
            s_.shown.clear();
            if (linkChildren_) {
                s_.childIndex.build(s_.shown);
                children_ = &s_.shown;
            }
            // Items and entries are about as many, and written alike. The
            // items read are counted, as their merge may still be going on.
            return map(s_.shown, readShown, &shown_, itemsDecoded_);
        }
        if (k == "lead") {
            have |= 16;
            return map(s_.lead, [](Reader& r, std::string& v) { return r.string(v); }, &lead_);
        }
        if (k == "tombstones") {
            have |= 64;
            return map(s_.tombstones, [](Reader& r, std::int64_t& g) { return r.integer(g); }, nullptr);
        }
        if (k == "binned") return (s_.binned.emplace(), map(*s_.binned, readShown, nullptr));
    }
    // Any other value is small: all of it in view, then decoded.
    Scan scan;
    std::size_t end;
    if (!scanTo(scan, end)) return false;
    Reader r(in_.view().substr(0, end));
    bool ok = [&] {
        if (k == "schema") return (have |= 1, r.integer(s_.schema));
        if (k == "generation") return (have |= 32, r.integer(s_.generation));
        if (k == "floor") return (have |= 128, r.integer(s_.floor));
        if (k == "kept") {
            if (r.null()) return (s_.kept.reset(), true);
            s_.kept.emplace();
            return stringSet(r, *s_.kept);
        }
        if (k == "binned") return r.null() && (s_.binned.reset(), true);
        if (k == "accounts" || k == "items" || k == "shown" || k == "lead" || k == "tombstones") return false;
        return r.skip();
    }();
    if (!ok || !r.atEnd()) return false;
    in_.consume(end);
    return true;
}

std::optional<State> Decoder::run() {
    unsigned have = 0;
    if (!peek('{')) return std::nullopt;
    in_.consume(1);
    if (!ws()) return std::nullopt;
    if (in_.view()[0] == '}') {
        in_.consume(1);
    } else {
        std::string k;
        while (true) {
            if (!key(k) || !value(k, have) || !ws()) return std::nullopt;
            char c = in_.view()[0];
            in_.consume(1);
            if (c == '}') break;
            if (c != ',') return std::nullopt;
        }
    }
    // Nothing but white space may follow.
    if (ws() || in_.failed() || !finishMerges()) return std::nullopt;
    if (have != 255 || s_.schema != 2) return std::nullopt;
    // Generations so high that later changes could overflow them.
    if (s_.generation > DriveIndex::kGenerationLimit || s_.floor > DriveIndex::kGenerationLimit) return std::nullopt;
    if (items_.size() == s_.items.size() && shown_.size() == s_.shown.size() && lead_.size() == s_.lead.size()) {
        auto lists = std::make_shared<State::NodeLists>();
        lists->items = std::move(items_);
        lists->shown = std::move(shown_);
        lists->lead = std::move(lead_);
        s_.nodes.lists = std::move(lists);
    }
    return std::move(s_);
}

}  // namespace


std::optional<State> State::decode(std::string_view bytes) {
    Source in(bytes);
    return Decoder(in, false).run();
}

std::optional<State> State::readFile(const std::string& path, std::size_t piece) {
    try {
        // Only a regular file, so a FIFO cannot block and a directory cannot
        // pass for a huge file.
        platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_DIRECT));
        if (!file.valid() && errno == EINVAL) file.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!file.valid()) return std::nullopt;
        const int fd = file.get();
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
        Source in(fd, static_cast<std::size_t>(st.st_size), piece);
        auto state = Decoder(in, true).run();
        if (state && !state->childIndex.valid(state->shown)) state->childIndex.build(state->shown);
        return state;
    } catch (...) {
        // Out of memory (or threads) is one more file that cannot be read.
        return std::nullopt;
    }
}

}  // namespace tarrow
