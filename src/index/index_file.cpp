// Writing the index file: compact JSON encoded a slice at a time straight
// into the file, since it grows to hundreds of megabytes.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <cmath>
#include <cstring>
#include <atomic>
#include <bit>
#include <cerrno>

#include "index/drive_index.hpp"
#include "index/index_bytes.hpp"
#include "index/index_detail.hpp"
#include "index/index_number.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"
#include "platform/text.hpp"

namespace tarrow {

namespace {

using State = DriveIndex::State;
using index_detail::utf8Length;

// ---------------------------------------------------------------- writing

// A growing buffer that, unlike std::string, never zero-fills what it is
// about to overwrite: the file is hundreds of megabytes. Each encoding
// thread has its own, a cache line apart: sharing one line with another
// thread's length costs a miss on every byte appended.
class alignas(64) Writer {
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
    // The same for a field name of ours, plain ASCII that needs no escape.
    template <std::size_t N>
    void field(bool& first, const char (&k)[N]) {
        char* o = room(N + 3);
        if (!first) *o++ = ',';
        first = false;
        *o++ = '"';
        std::memcpy(o, k, N - 1);
        o += N - 1;
        *o++ = '"';
        *o++ = ':';
        len_ = static_cast<std::size_t>(o - buf_.get());
    }
    void i64(std::int64_t v) {
        char* p = room(24);
        len_ += std::to_chars(p, p + 24, v).ptr - p;
    }
    void dbl(double v) {
        char* p = room(32);
        len_ += index_detail::shortestDouble(p, v) - p;
    }
    void boolean(bool v) { raw(v ? "true" : "false"); }

    // Escapes as JSON requires; ill-formed UTF-8 becomes U+FFFD so one odd
    // name never makes the file unreadable.
    void str(std::string_view v) {
        // Room for the worst case plus a block's overrun: the fast path
        // stores a whole block before it knows how much of it counts.
        char* out = room(v.size() * 6 + 2 + 8);
        char* o = out;
        *o++ = '"';
        auto* p = reinterpret_cast<const unsigned char*>(v.data());
        auto* end = p + v.size();
        while (p < end) {
            // Eight bytes at a time while none needs care.
            while (end - p >= 8) {
                std::uint64_t block;
                std::memcpy(&block, p, 8);
                std::memcpy(o, &block, 8);
                const std::uint64_t care = index_detail::specialBytes(block);
                if (!care) {
                    p += 8, o += 8;
                    continue;
                }
                static_assert(std::endian::native == std::endian::little);  // the lowest byte is the first
                const std::size_t plain = static_cast<std::size_t>(std::countr_zero(care)) / 8;
                p += plain, o += plain;
                break;
            }
            if (p == end) break;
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
    template <std::size_t N>
    void optDate(bool& first, const char (&k)[N], const OptionalDate& d) {
        // A date that JSON cannot hold is left out rather than failing the save.
        if (!d || !std::isfinite(*d)) return;
        field(first, k);
        dbl(*d);
    }
    template <std::size_t N>
    void optStr(bool& first, const char (&k)[N], const std::optional<std::string>& v) {
        if (!v) return;
        field(first, k);
        str(*v);
    }

private:
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0;
    std::size_t len_ = 0;
    std::size_t skip_ = 0;

    TARROW_NOINLINE void grow(std::size_t cap) {
        if (cap <= cap_) return;
        std::unique_ptr<char[]> bigger(new char[cap]);
        if (len_) std::memcpy(bigger.get(), buf_.get(), len_);
        buf_ = std::move(bigger);
        cap_ = cap;
    }
    // Space for n more bytes at the end; inline, as it is asked for a few
    // times a field.
    TARROW_ALWAYS_INLINE char* room(std::size_t n) {
        if (len_ + n > cap_) grow(std::max(cap_ * 2, len_ + n + 65536));
        return buf_.get() + len_;
    }
};

void writeShown(Writer& w, const DriveIndex::Shown& e) {
    bool first = true;
    w.ch('{');
    w.field(first, "id");
    w.str(e.id);
    w.field(first, "parent");
    w.str(e.parent);
    w.field(first, "name");
    w.str(e.name);
    w.field(first, "isFolder");
    w.boolean(e.isFolder);
    w.field(first, "size");
    w.i64(e.size);
    w.field(first, "revision");
    w.str(e.revision);
    w.optDate(first, "modified", e.modified);
    w.optDate(first, "created", e.created);
    w.field(first, "changed");
    w.i64(e.changed);
    if (e.kept) {
        w.field(first, "kept");
        w.boolean(*e.kept);
    }
    w.ch('}');
}

void writeItem(Writer& w, const DriveIndex::Item& it) {
    bool f = true;
    w.ch('{');
    w.field(f, "account");
    w.str(it.account());
    w.field(f, "remote");
    w.str(it.remote());
    w.field(f, "remoteParent");
    w.str(it.remoteParent());
    w.field(f, "name");
    w.str(it.name);
    w.field(f, "isFolder");
    w.boolean(it.isFolder);
    w.field(f, "size");
    w.i64(it.size);
    w.field(f, "revision");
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

}  // namespace

namespace {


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

// A table's members, encoded a slice per thread at a time, so memory stays
// a few slices whatever the size of the table. A round's slices are written
// while the next round's are encoded.
template <class T, class F>
void streamMap(Stream& out, const typename RecordMap<T>::View& view, F&& value, std::size_t threads) {
    constexpr std::size_t kSlice = 2048;
    out.w.ch('{');
    out.flush();
    const std::size_t slots = view.slots();
    const std::size_t t = index_detail::threadsFor(threads, slots);
    std::vector<Writer> slices[2];
    for (auto& round : slices)
        for (std::size_t i = 0; i < t; ++i) round.emplace_back(kSlice * 256);
    bool first = true;
    auto write = [&](std::vector<Writer>& round) {
        for (Writer& w : round) {
            std::string_view bytes = w.view();
            // Every member begins with a comma but the map's first.
            if (first && !bytes.empty()) bytes.remove_prefix(1), first = false;
            out.put(bytes);
            w.clear();
        }
    };
    std::size_t round = 0;
    for (std::size_t begin = 0; begin < slots && out.ok(); begin += t * kSlice, ++round) {
        std::vector<Writer>& encoding = slices[round % 2];
        std::vector<Writer>& written = slices[(round + 1) % 2];
        auto encode = [&](std::size_t i) {
            Writer& w = encoding[i];
            const std::size_t from = std::min(slots, begin + i * kSlice);
            const std::size_t to = std::min(slots, from + kSlice);
            for (std::size_t k = from; k < to; ++k) {
                // The texts lie elsewhere: asked for a few records ahead.
                if (const auto* ahead = view.get(static_cast<std::uint32_t>(k + 4))) {
                    index_detail::prefetchTexts(ahead->first);
                    index_detail::prefetchTexts(ahead->second);
                }
                const auto* r = view.get(static_cast<std::uint32_t>(k));
                if (!r) continue;
                w.ch(',');
                w.key(r->first);
                value(w, r->second);
            }
        };
        if (t == 1) {
            encode(0);
            write(encoding);
            continue;
        }
        // Task 0 writes the round before; the others encode this one. The
        // threads share the tasks, so no thread is started for the write.
        std::atomic<std::size_t> next{0};
        index_detail::parallel(t, [&](std::size_t) {
            for (std::size_t task; (task = next.fetch_add(1)) <= t;) {
                if (task == 0) write(written);
                else encode(task - 1);
            }
        });
    }
    write(slices[(round + 1) % 2]);
    out.w.ch('}');
}

}  // namespace

class DriveIndex::State::Snapshot {
public:
    std::int64_t schema = 2, generation = 1, floor = 1;
    TextMap<Account> accounts;
    RecordMap<Item>::View items;
    RecordMap<Shown>::View shown;
    RecordMap<SharedString>::View lead;
    std::shared_ptr<const TextMap<std::int64_t>> tombstones;  // null: none
    std::shared_ptr<const TextSet> kept;                      // null: absent
    std::optional<RecordMap<Shown>::View> binned;
    std::size_t threads = 0;  // as the state's tuning chose

    // Its views of the record tables are set by the caller.
    void take(const State& s) {
        schema = s.schema;
        generation = s.generation;
        floor = s.floor;
        accounts = s.accounts;
        tombstones = s.tombstones.share();
        kept = s.kept.share();
        threads = s.tuning.threads;
    }
    // Ends the pins and the shares, so the state's next change is made in
    // place again.
    void letGo() {
        items.letGo();
        shown.letGo();
        lead.letGo();
        if (binned) binned->letGo();
        tombstones.reset();
        kept.reset();
    }

    bool write(const platform::files::PieceWriter& sink) const {
        Stream out(sink);
        Writer& w = out.w;
        bool first = true;
        w.ch('{');
        w.field(first, "schema");
        w.i64(schema);
        w.field(first, "accounts");
        w.ch('{');
        bool firstAccount = true;
        for (const auto& [key, a] : accounts) {
            w.member(firstAccount, key);
            bool f = true;
            w.ch('{');
            w.optStr(f, "root", a.root);
            w.field(f, "order");
            w.i64(a.order);
            w.optStr(f, "cursor", a.cursor);
            w.field(f, "listed");
            writeSet(w, a.listed);
            w.ch('}');
            out.flushIfBig();
        }
        w.ch('}');
        w.field(first, "items");
        streamMap<Item>(out, items, writeItem, threads);
        w.field(first, "shown");
        streamMap<Shown>(out, shown, writeShown, threads);
        w.field(first, "lead");
        streamMap<SharedString>(out, lead, [](Writer& to, const SharedString& id) { to.str(id); }, threads);
        w.field(first, "generation");
        w.i64(generation);
        w.field(first, "tombstones");
        w.ch('{');
        bool firstTomb = true;
        static const TextMap<std::int64_t> none;
        for (const auto& [id, g] : tombstones ? *tombstones : none) {
            w.member(firstTomb, id);
            w.i64(g);
            out.flushIfBig();
        }
        w.ch('}');
        w.field(first, "floor");
        w.i64(floor);
        if (kept) {
            w.field(first, "kept");
            writeSet(w, *kept);
        }
        if (binned) {
            w.field(first, "binned");
            streamMap<Shown>(out, *binned, writeShown, threads);
        }
        w.ch('}');
        out.flush();
        return out.ok();
    }
};

std::shared_ptr<DriveIndex::State::Snapshot> DriveIndex::State::snapshot() {
    auto snap = std::make_shared<Snapshot>();
    snap->take(*this);
    snap->items = items.hold();
    snap->shown = shown.hold();
    snap->lead = lead.hold();
    if (binned) snap->binned = binned->hold();
    return snap;
}

void DriveIndex::State::unpin(std::shared_ptr<Snapshot>& snap) {
    if (!snap) return;
    snap->letGo();
    snap.reset();
}

bool DriveIndex::State::writeSnapshot(const std::string& path, const Snapshot& snap) {
    return platform::files::atomicWrite(path, [&](const platform::files::PieceWriter& write) { return snap.write(write); },
                                        0644);
}

std::string DriveIndex::State::encode() const {
    Snapshot snap;
    snap.take(*this);
    snap.items = items.view();
    snap.shown = shown.view();
    snap.lead = lead.view();
    if (binned) snap.binned = binned->view();
    std::string text;
    snap.write([&](std::string_view piece) {
        text.append(piece);
        return true;
    });
    return text;
}

}  // namespace tarrow
