// Reading the index file: a standard streaming reader walks the file a piece
// at a time and hands each record on (see RecordFeed) once it is whole and
// checked; no document tree is built and the file is never held whole.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "index/drive_index.hpp"
#include "index/index_feed.hpp"
#include "index/index_bytes.hpp"
#include "index/index_detail.hpp"
#include "platform/files.hpp"

namespace tarrow::index_read {
namespace {

using State = DriveIndex::State;
using index_detail::RecordFeed;
using index_detail::StateBuilder;
using rapidjson::SizeType;

// ---------------------------------------------------------------- numbers
// The reader hands numbers over as text, already checked against the JSON
// grammar, so that they are read exactly as from_chars reads them: its own
// conversion turns some values no double holds into infinity or zero.

// Written without fraction or exponent and within int64: from_chars stops
// at a point or an exponent, short of the end.
bool toInteger(std::string_view text, std::int64_t& out) {
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, out);
    return r.ec == std::errc() && r.ptr == end;
}

constexpr double kTens[16] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// A value no double holds (1e400) is refused, as a plain decoder refuses it.
bool toDouble(std::string_view text, double& out) {
    // One pass over the digits up to an exponent, if any.
    const bool negative = text[0] == '-';
    std::uint64_t digits = 0;
    int count = 0, fraction = -1;
    std::size_t i = negative;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            fraction = 0;
        } else if (c >= '0' && c <= '9') {
            digits = digits * 10 + static_cast<unsigned>(c - '0');
            ++count;
            if (fraction >= 0) ++fraction;
        } else {
            break;
        }
    }
    // Up to 18 digits fit an int64, whose conversion rounds as from_chars
    // does. Most dates are a few digits with a short fraction: up to 15
    // digits over a power of ten up to 1e15 are both exact in a double, and
    // one division rounds correctly, giving the value from_chars gives.
    if (i == text.size() && fraction < 0 && count <= 18) {
        const auto whole = static_cast<std::int64_t>(digits);
        out = static_cast<double>(negative ? -whole : whole);
        return true;
    }
    if (i == text.size() && count <= 15) {
        out = static_cast<double>(digits) / kTens[fraction];
        if (negative) out = -out;
        return true;
    }
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, out);
    return r.ec == std::errc() && r.ptr == end;
}

// ---------------------------------------------------------------- text

// Text must be well-formed UTF-8. The reader copies raw bytes as they are
// (its own check costs more than the rest of its work) and turns escapes
// into UTF-8, but an escaped lone low surrogate (\udc00) into the bytes of
// a surrogate, which are none: the check of what it hands over covers both.
bool wellFormed(const char* s, SizeType n) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    const auto* end = p + n;
    // Most text is ASCII: eight bytes at a time up to the first that is not.
    for (std::uint64_t x; end - p >= 8; p += 8) {
        std::memcpy(&x, p, 8);
        if (x & index_detail::kHighs) break;
    }
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t length = index_detail::utf8Length(p, end);
        if (!length) return false;
        p += length;
    }
    return true;
}

// ---------------------------------------------------------------- the file's shape

// Members of the top object; `other` is any key the file does not name.
enum class Top : unsigned char { schema, accounts, items, shown, lead, generation, tombstones, floor, kept, binned, other };
constexpr std::size_t kTops = 11;
constexpr unsigned bit(Top t) { return 1u << static_cast<unsigned>(t); }
constexpr unsigned kRequiredTops = bit(Top::schema) | bit(Top::accounts) | bit(Top::items) | bit(Top::shown) |
                                   bit(Top::lead) | bit(Top::generation) | bit(Top::tombstones) | bit(Top::floor);

// Names in the order the index writes them, so most are found at the first tries.
template <class E, std::size_t N>
E named(std::string_view k, const std::pair<std::string_view, E> (&names)[N], E none) {
    for (const auto& [name, e] : names)
        if (name == k) return e;
    return none;
}

constexpr std::pair<std::string_view, Top> kTopNames[] = {
    {"schema", Top::schema}, {"accounts", Top::accounts}, {"items", Top::items}, {"shown", Top::shown},
    {"lead", Top::lead}, {"generation", Top::generation}, {"tombstones", Top::tombstones}, {"floor", Top::floor},
    {"kept", Top::kept}, {"binned", Top::binned}};

// Members of the records; `other` is one the record does not name.
enum class Field : unsigned char {
    other, account, remote, remoteParent, name, isFolder, size, revision, modified, created,
    id, parent, changed, kept, root, order, cursor, listed
};
constexpr unsigned bit(Field f) { return 1u << static_cast<unsigned>(f); }
constexpr unsigned kRequiredItem = bit(Field::account) | bit(Field::remote) | bit(Field::remoteParent) |
                                   bit(Field::name) | bit(Field::isFolder) | bit(Field::size) | bit(Field::revision);
constexpr unsigned kRequiredShown = bit(Field::id) | bit(Field::parent) | bit(Field::name) | bit(Field::isFolder) |
                                    bit(Field::size) | bit(Field::revision) | bit(Field::changed);
constexpr unsigned kRequiredAccount = bit(Field::order) | bit(Field::listed);

constexpr std::pair<std::string_view, Field> kItemNames[] = {
    {"account", Field::account}, {"remote", Field::remote}, {"remoteParent", Field::remoteParent},
    {"name", Field::name}, {"isFolder", Field::isFolder}, {"size", Field::size}, {"revision", Field::revision},
    {"modified", Field::modified}, {"created", Field::created}};
constexpr std::pair<std::string_view, Field> kShownNames[] = {
    {"id", Field::id}, {"parent", Field::parent}, {"name", Field::name}, {"isFolder", Field::isFolder},
    {"size", Field::size}, {"revision", Field::revision}, {"modified", Field::modified},
    {"created", Field::created}, {"changed", Field::changed}, {"kept", Field::kept}};
constexpr std::pair<std::string_view, Field> kAccountNames[] = {
    {"root", Field::root}, {"order", Field::order}, {"cursor", Field::cursor}, {"listed", Field::listed}};

// ---------------------------------------------------------------- the handler

// Takes the reader's events and checks them against the file's shape: an
// object whose required members hold what they must, records with their
// required fields, anything else ignored once it is well formed. Answering
// false stops the reader: the file is refused.
//
// A top-level member given again replaces the earlier one whole, which the
// builder cannot undo. So the first pass stops feeding the builder when a
// member comes again, and a second pass over the same bytes feeds only the
// last of each; files the index writes never need it.
class Handler {
public:
    using Ch = char;
    using Counts = std::array<int, kTops>;

    // `feedLast`: for the second pass, the counts of the first.
    Handler(RecordFeed& feed, const Counts* feedLast) : feed_(feed), feedLast_(feedLast) {}

    bool repeated() const { return repeated_; }
    const Counts& counts() const { return given_; }

    // The state, when the members the file needs were there and in range.
    std::optional<State> finish() {
        if (level_ != Level::end || (have_ & kRequiredTops) != kRequiredTops || schema_ != 2) return std::nullopt;
        if (feedLast_ && given_ != *feedLast_) return std::nullopt;  // changed between the passes
        // Generations so high that later changes could overflow them.
        if (generation_ > DriveIndex::kGenerationLimit || floor_ > DriveIndex::kGenerationLimit) return std::nullopt;
        feed_.pass(&StateBuilder::schema, schema_);
        feed_.pass(&StateBuilder::generation, generation_);
        feed_.pass(&StateBuilder::floor, floor_);
        return feed_.finish();
    }

    bool StartObject() {
        switch (level_) {
            case Level::root: level_ = Level::top; return true;
            case Level::top:
                switch (top_) {
                    case Top::binned:
                        if (feeding_) feed_.pass(&StateBuilder::beginBinned);
                        [[fallthrough]];
                    case Top::accounts:
                    case Top::items:
                    case Top::shown:
                    case Top::lead:
                    case Top::tombstones: level_ = Level::map; return true;
                    case Top::other: return skipFrom(Level::top);
                    default: return false;
                }
            case Level::map:
                if (top_ == Top::lead || top_ == Top::tombstones) return false;
                level_ = Level::record;
                have_ &= kTopBits;
                if (top_ == Top::items) item_ = {};  // its texts are set by the feed
                else if (top_ == Top::accounts) account_ = {};
                else {
                    shown_ = {};
                    shownTexts_.clear();
                }
                return true;
            case Level::record: return field_ == Field::other && skipFrom(Level::record);
            case Level::skip: return deeper();
            default: return false;
        }
    }

    bool EndObject(SizeType) {
        switch (level_) {
            case Level::top: level_ = Level::end; return true;
            case Level::map: level_ = Level::top; return true;
            case Level::record: level_ = Level::map; return recordDone();
            case Level::skip: return shallower();
            default: return false;
        }
    }

    bool StartArray() {
        switch (level_) {
            case Level::top:
                if (top_ == Top::kept) {
                    if (feeding_) feed_.pass(&StateBuilder::beginKept);
                    level_ = Level::list;
                    return true;
                }
                return top_ == Top::other && skipFrom(Level::top);
            case Level::record:
                if (field_ == Field::listed) {
                    account_.listed.clear();
                    level_ = Level::list;
                    return true;
                }
                return field_ == Field::other && skipFrom(Level::record);
            case Level::skip: return deeper();
            default: return false;
        }
    }

    bool EndArray(SizeType) {
        switch (level_) {
            case Level::list: level_ = top_ == Top::kept ? Level::top : Level::record; return true;
            case Level::skip: return shallower();
            default: return false;
        }
    }

    bool Key(const Ch* s, SizeType n, bool) {
        if (!wellFormed(s, n)) return false;
        const std::string_view k(s, n);
        switch (level_) {
            case Level::top: return topKey(k);
            case Level::map: key_.assign(s, n); return true;
            case Level::record:
                field_ = top_ == Top::items      ? named(k, kItemNames, Field::other)
                         : top_ == Top::accounts ? named(k, kAccountNames, Field::other)
                                                 : named(k, kShownNames, Field::other);
                have_ |= bit(field_) << kTops;
                return true;
            default: return true;  // skip
        }
    }

    bool String(const Ch* s, SizeType n, bool) {
        if (!wellFormed(s, n)) return false;
        switch (level_) {
            case Level::top: return top_ == Top::other;
            case Level::map:
                if (top_ != Top::lead) return false;
                if (feeding_) feed_.pass(&StateBuilder::lead, std::move(key_), std::string(s, n));
                return true;
            case Level::record: {
                return assignText(std::string_view(s, n)) || field_ == Field::other;
            }
            case Level::list:
                if (top_ != Top::kept) account_.listed.emplace(s, n);
                else if (feeding_) feed_.pass(&StateBuilder::kept, std::string(s, n));
                return true;
            default: return true;  // skip
        }
    }

    bool RawNumber(const Ch* s, SizeType n, bool) {
        const std::string_view text(s, n);
        double ignored;
        switch (level_) {
            case Level::top:
                if (top_ == Top::schema) return toInteger(text, schema_);
                if (top_ == Top::generation) return toInteger(text, generation_);
                if (top_ == Top::floor) return toInteger(text, floor_);
                return top_ == Top::other && toDouble(text, ignored);
            case Level::map: {
                std::int64_t generation;
                if (top_ != Top::tombstones || !toInteger(text, generation)) return false;
                if (feeding_) feed_.pass(&StateBuilder::tombstone, std::move(key_), generation);
                return true;
            }
            case Level::record: return recordNumber(text);
            case Level::skip: return toDouble(text, ignored);
            default: return false;
        }
    }

    bool Bool(bool b) {
        if (level_ == Level::record) {
            if (field_ == Field::isFolder) (top_ == Top::items ? item_.isFolder : shown_.isFolder) = b;
            else if (field_ == Field::kept) shown_.kept = b;
            else return field_ == Field::other;
            return true;
        }
        return scalarElsewhere();
    }

    bool Null() {
        switch (level_) {
            case Level::top: return top_ == Top::kept || top_ == Top::binned || top_ == Top::other;
            case Level::record:
                switch (field_) {
                    case Field::modified: (top_ == Top::items ? item_.modified : shown_.modified).reset(); return true;
                    case Field::created: (top_ == Top::items ? item_.created : shown_.created).reset(); return true;
                    case Field::kept: shown_.kept.reset(); return true;
                    case Field::root: account_.root.reset(); return true;
                    case Field::cursor: account_.cursor.reset(); return true;
                    case Field::other: return true;
                    default: return false;
                }
            default: return scalarElsewhere();
        }
    }

    // Numbers come as text (RawNumber) only.
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(std::int64_t) { return false; }
    bool Uint64(std::uint64_t) { return false; }
    bool Double(double) { return false; }

private:
    enum class Level : unsigned char { root, top, map, record, list, skip, end };
    // How deep a value no record names may nest.
    static constexpr int kMaxDepth = 256;
    // have_ holds the top members seen in its low bits, the current record's
    // fields above them.
    static constexpr unsigned kTopBits = (1u << kTops) - 1;

    RecordFeed& feed_;
    const Counts* const feedLast_;
    Counts given_{};
    bool repeated_ = false;
    bool feeding_ = true;  // the current top member goes to the builder
    Level level_ = Level::root;
    Level skipFrom_ = Level::top;
    int depth_ = 0;
    Top top_ = Top::other;
    Field field_ = Field::other;
    unsigned have_ = 0;
    std::int64_t schema_ = 0, generation_ = 0, floor_ = 0;
    std::string key_;
    DriveIndex::Item item_;
    std::string itemAccount_, itemRemote_, itemParent_, parentKey_, itemName_, itemRevision_;
    DriveIndex::Shown shown_;  // its texts are in shownTexts_
    RecordFeed::ShownTexts shownTexts_;
    DriveIndex::Account account_;

    bool topKey(std::string_view k) {
        top_ = named(k, kTopNames, Top::other);
        have_ |= bit(top_);
        const int given = ++given_[static_cast<std::size_t>(top_)];
        if (feedLast_) {
            feeding_ = given == (*feedLast_)[static_cast<std::size_t>(top_)];
        } else if (given > 1 && top_ != Top::other) {
            // Scalars are kept here, the rest went to the builder.
            if (top_ != Top::schema && top_ != Top::generation && top_ != Top::floor) repeated_ = true;
        }
        if (!feedLast_) feeding_ = !repeated_;
        return true;
    }

    bool skipFrom(Level from) {
        skipFrom_ = from;
        level_ = Level::skip;
        depth_ = 1;
        return true;
    }
    bool deeper() { return ++depth_ <= kMaxDepth; }
    bool shallower() {
        if (--depth_ == 0) level_ = skipFrom_;
        return true;
    }
    // A scalar outside a record: an ignored value, or inside one.
    bool scalarElsewhere() const {
        return level_ == Level::skip || (level_ == Level::top && top_ == Top::other);
    }

    // Gives the current record's text field its value; false when the
    // field holds no text.
    bool assignText(std::string_view v) {
        if (top_ == Top::items) {
            switch (field_) {
                case Field::account: itemAccount_.assign(v); return true;
                case Field::remote: itemRemote_.assign(v); return true;
                case Field::remoteParent: itemParent_.assign(v); return true;
                case Field::name: itemName_.assign(v); return true;
                case Field::revision: itemRevision_.assign(v); return true;
                default: return false;
            }
        }
        if (top_ == Top::accounts) {
            if (field_ == Field::root) account_.root.emplace(v);
            else if (field_ == Field::cursor) account_.cursor.emplace(v);
            else return false;
            return true;
        }
        // Kept as plain text: the feed shares an entry's texts with its item's.
        switch (field_) {
            case Field::id: shownTexts_.id.assign(v); return true;
            case Field::parent: shownTexts_.parent.assign(v); return true;
            case Field::name: shownTexts_.name.assign(v); return true;
            case Field::revision: shownTexts_.revision.assign(v); return true;
            default: return false;
        }
    }

    bool recordNumber(std::string_view text) {
        const bool item = top_ == Top::items;
        switch (field_) {
            case Field::size: {
                // Below 0 is read as 0, as the index stores it.
                std::int64_t& size = item ? item_.size : shown_.size;
                if (!toInteger(text, size)) return false;
                size = std::max<std::int64_t>(size, 0);
                return true;
            }
            // Negative is below every anchor and never written by the index.
            case Field::changed: return toInteger(text, shown_.changed) && shown_.changed >= 0;
            case Field::order: return toInteger(text, account_.order);
            case Field::modified: return toDouble(text, (item ? item_.modified : shown_.modified).emplace());
            case Field::created: return toDouble(text, (item ? item_.created : shown_.created).emplace());
            case Field::other: {
                double ignored;
                return toDouble(text, ignored);
            }
            default: return false;
        }
    }

    bool recordDone() {
        const unsigned fields = have_ >> kTops;
        switch (top_) {
            case Top::items:
                if ((fields & kRequiredItem) != kRequiredItem) return false;
                // An item is stored under its account, a colon and its remote id.
                if (const auto [account, remote] = splitItemKey(key_);
                    account != itemAccount_ || remote != itemRemote_ || key_.find(':') == std::string::npos)
                    return false;
                if (!feeding_) return true;
                parentKey_.assign(itemAccount_).append(1, ':').append(itemParent_);
                feed_.item(key_, parentKey_, itemName_, itemRevision_, std::move(item_));
                return true;
            case Top::accounts:
                if ((fields & kRequiredAccount) != kRequiredAccount) return false;
                if (feeding_) feed_.pass(&StateBuilder::account, std::move(key_), std::move(account_));
                return true;
            default:
                if ((fields & kRequiredShown) != kRequiredShown) return false;
                if (!feeding_) return true;
                if (top_ == Top::shown) {
                    feed_.shown(key_, shownTexts_, std::move(shown_));
                } else {
                    shown_.id = shownTexts_.id;
                    shown_.parent = shownTexts_.parent;
                    shown_.name = shownTexts_.name;
                    shown_.revision = shownTexts_.revision;
                    feed_.pass(&StateBuilder::binned, std::move(key_), std::move(shown_));
                }
                return true;
        }
    }
};
static_assert(static_cast<unsigned>(Field::listed) + kTops < 32, "the record's fields fit above the top members");

// ---------------------------------------------------------------- the input

// The file through one descriptor, a piece at a time, with a zero byte after
// the last as the reader's end mark; the stream the reader asks for.
class FileStream {
public:
    using Ch = char;
    FileStream(platform::files::SequentialFile& file, std::size_t piece)
        : file_(file), buf_(std::make_unique<char[]>(piece + 1)), piece_(piece) {
        fill();
    }

    Ch Peek() const { return *at_; }
    Ch Take() {
        const Ch c = *at_;
        if (++at_ == end_) fill();
        return c;
    }
    std::size_t Tell() const { return static_cast<std::size_t>(before_ + (at_ - buf_.get())); }
    // Whether every byte was read, and the reader stopped at the last.
    bool readWhole() const { return !failed_ && Tell() == file_.size(); }

    // Only for reading in place, which this stream is not for.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch*) { return 0; }

private:
    platform::files::SequentialFile& file_;
    std::unique_ptr<char[]> buf_;
    const std::size_t piece_;
    std::uint64_t before_ = 0;  // file offset of buf_[0]
    std::uint64_t next_ = 0;    // of the next piece
    const char* at_ = nullptr;
    const char* end_ = nullptr;
    bool failed_ = false;

    void fill() {
        before_ = next_;
        std::optional<std::size_t> got;
        if (!failed_) got = file_.readAt(next_, buf_.get(), piece_);
        if (!got) failed_ = true;
        if (!got || !*got) {
            buf_[0] = '\0';
            at_ = buf_.get();
            end_ = at_ + 1;
            return;
        }
        next_ += *got;
        at_ = buf_.get();
        end_ = at_ + *got;
    }
};

// The text whole, for decode.
class ViewStream : public rapidjson::MemoryStream {
public:
    explicit ViewStream(std::string_view bytes) : MemoryStream(bytes.data(), bytes.size()), size_(bytes.size()) {}
    bool readWhole() const { return Tell() == size_; }

private:
    std::size_t size_;
};

// Every number is handed over as text.
constexpr unsigned kParseFlags = rapidjson::kParseNumbersAsStringsFlag;

// One pass over the text: the stream made by `open` for each.
// `bytes`: the text's length.
template <class Open>
std::optional<State> read(Open&& open, std::uint64_t bytes) {
    std::optional<Handler::Counts> last;
    for (int pass = 0; pass < 2; ++pass) {
        RecordFeed feed(bytes);
        Handler handler(feed, last ? &*last : nullptr);
        rapidjson::Reader reader;
        auto in = open();
        if (!reader.Parse<kParseFlags>(in, handler) || !in.readWhole()) return std::nullopt;
        if (!handler.repeated()) return handler.finish();
        last = handler.counts();
    }
    return std::nullopt;
}

}  // namespace
}  // namespace tarrow::index_read

namespace tarrow {

std::optional<DriveIndex::State> DriveIndex::State::decode(std::string_view bytes) {
    try {
        return index_read::read([&] { return index_read::ViewStream(bytes); }, bytes.size());
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<DriveIndex::State> DriveIndex::State::readFile(const std::string& path, std::size_t piece) {
    try {
        platform::files::SequentialFile file(path);
        if (!file.isOpen()) return std::nullopt;
        return index_read::read([&] { return index_read::FileStream(file, piece ? piece : 1u << 20); }, file.size());
    } catch (const std::bad_alloc&) {
        // One more file that cannot be read.
        return std::nullopt;
    }
}

}  // namespace tarrow
