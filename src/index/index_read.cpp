// Reading the index file: one streaming pass of a standard JSON parser,
// its events checked against the file's layout and handed to the builder.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "index/drive_index.hpp"
#include "index/index_builder.hpp"
#include "platform/files.hpp"

namespace tarrow {

namespace {

using State = DriveIndex::State;
using Json = nlohmann::json;

// Larger than any index file.
constexpr std::size_t kLargestFile = std::size_t(1) << 40;

// Deeper than any record nests: a value beyond it is refused, not skipped.
constexpr int kDeepest = 256;

// One scalar of the file as a record's field may need it.
struct Scalar {
    enum Kind { null, boolean, integer, real, text } kind;
    bool b = false;
    std::int64_t i = 0;
    double d = 0;
    std::string* s = nullptr;
};

// The top-level members as given. Records go straight to the builder; a
// file that gives a member again (which replaces the earlier one whole) is
// read a second time with its records held here until the end.
struct Members {
    std::optional<std::int64_t> schema, generation, floor;
    std::optional<std::vector<std::pair<std::string, DriveIndex::Account>>> accounts;
    std::optional<std::vector<std::pair<std::string, DriveIndex::Item>>> items;
    std::optional<std::vector<std::pair<std::string, DriveIndex::Shown>>> shown, binned;
    std::optional<std::vector<std::pair<std::string, std::string>>> lead;
    std::optional<std::vector<std::pair<std::string, std::int64_t>>> tombstones;
    std::optional<std::vector<std::string>> kept;
};

class Handler : public nlohmann::json_sax<Json> {
public:
    // `direct`: the builder records go to as they end (null: held in `m`).
    explicit Handler(index_detail::StateBuilder* direct) : direct_(direct) {}

    Members m;
    // A member was given again while records went straight to the builder.
    bool repeated = false;

    bool null() override { return scalar({Scalar::null}); }
    bool boolean(bool v) override { return scalar({Scalar::boolean, v}); }
    bool number_integer(std::int64_t v) override { return scalar({Scalar::integer, false, v, double(v)}); }
    bool number_unsigned(std::uint64_t v) override {
        if (v <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return scalar({Scalar::integer, false, std::int64_t(v), double(v)});
        return scalar({Scalar::real, false, 0, double(v)});
    }
    // A value no double holds (1e400) is refused, as a plain decoder refuses it.
    bool number_float(double v, const std::string&) override {
        return std::isfinite(v) && scalar({Scalar::real, false, 0, v});
    }
    bool string(std::string& v) override { return scalar({Scalar::text, false, 0, 0, &v}); }
    bool binary(Json::binary_t&) override { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool key(std::string& k) override {
        if (skip_) return true;
        if (depth_ == 1) {
            top_ = topOf(k);
            const unsigned bit = 1u << static_cast<unsigned>(top_);
            if (direct_ && top_ != Top::other && (given_ & bit)) return repeated = true, false;
            given_ |= bit;
        }
        else if (depth_ == 2) record_ = std::move(k);
        else field_ = std::move(k);
        return true;
    }

    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

private:
    enum class Top { other, schema, generation, floor, accounts, items, shown, lead, tombstones, kept, binned };
    static Top topOf(std::string_view k) {
        static const std::pair<std::string_view, Top> names[] = {
            {"schema", Top::schema}, {"generation", Top::generation}, {"floor", Top::floor},
            {"accounts", Top::accounts}, {"items", Top::items}, {"shown", Top::shown}, {"lead", Top::lead},
            {"tombstones", Top::tombstones}, {"kept", Top::kept}, {"binned", Top::binned}};
        for (const auto& [name, top] : names)
            if (k == name) return top;
        return Top::other;
    }

    index_detail::StateBuilder* direct_;
    unsigned given_ = 0;  // top-level members seen, a bit each
    int depth_ = 0;       // containers open, the top object counted
    int skip_ = 0;   // containers open inside a value nobody reads
    Top top_ = Top::other;
    std::string record_, field_;
    unsigned have_ = 0;  // required fields of the record read so far
    bool inListed_ = false;
    DriveIndex::Account account_;
    DriveIndex::Item item_;
    DriveIndex::Shown entry_;

    bool records() const { return top_ == Top::accounts || top_ == Top::items || top_ == Top::shown || top_ == Top::binned; }

    bool open(bool object) {
        if (depth_ + skip_ >= kDeepest) return false;
        if (skip_) return ++skip_, true;
        switch (depth_) {
            case 0:
                if (!object) return false;
                break;
            case 1:
                if (top_ == Top::other) return ++skip_, true;
                if (top_ == Top::kept) {
                    if (object) return false;
                    m.kept.emplace();
                    if (direct_) direct_->beginKept();
                    break;
                }
                if (!object) return false;
                switch (top_) {
                    case Top::accounts: m.accounts.emplace(); break;
                    case Top::items: m.items.emplace(); break;
                    case Top::shown: m.shown.emplace(); break;
                    case Top::binned:
                        m.binned.emplace();
                        if (direct_) direct_->beginBinned();
                        break;
                    case Top::lead: m.lead.emplace(); break;
                    case Top::tombstones: m.tombstones.emplace(); break;
                    default: return false;
                }
                break;
            case 2:
                if (!object || !records()) return false;
                have_ = 0;
                account_ = {};
                item_ = {};
                entry_ = {};
                break;
            default:
                if (top_ == Top::accounts && field_ == "listed" && !object && depth_ == 3) {
                    have_ |= 2;
                    account_.listed.clear();
                    inListed_ = true;
                    break;
                }
                if (known()) return false;
                return ++skip_, true;
        }
        ++depth_;
        return true;
    }

    bool close() {
        if (skip_) return --skip_, true;
        --depth_;
        if (depth_ == 3) inListed_ = false;
        if (depth_ != 2) return true;
        // A record ends: every required field given.
        switch (top_) {
            case Top::accounts:
                if (have_ != 3) return false;
                if (direct_) direct_->account(std::move(record_), std::move(account_));
                else m.accounts->emplace_back(std::move(record_), std::move(account_));
                return true;
            case Top::items:
                if (have_ != 127) return false;
                if (direct_) direct_->item(std::move(record_), std::move(item_));
                else m.items->emplace_back(std::move(record_), std::move(item_));
                return true;
            case Top::shown:
            case Top::binned:
                if (have_ != 127) return false;
                if (!direct_) (top_ == Top::shown ? *m.shown : *m.binned).emplace_back(std::move(record_), std::move(entry_));
                else if (top_ == Top::shown) direct_->shown(std::move(record_), std::move(entry_));
                else direct_->binned(std::move(record_), std::move(entry_));
                return true;
            default: return true;
        }
    }

    // Whether the record's field at hand is one the file's layout names.
    bool known() const {
        static const std::string_view accountFields[] = {"root", "order", "cursor", "listed"};
        static const std::string_view itemFields[] = {"account", "remote",   "remoteParent", "name",   "isFolder",
                                                      "size",    "revision", "modified",     "created"};
        static const std::string_view shownFields[] = {"id",       "parent",   "name",    "isFolder", "size",
                                                       "revision", "modified", "created", "changed",  "kept"};
        auto in = [&](const auto& names) {
            for (std::string_view n : names)
                if (field_ == n) return true;
            return false;
        };
        if (top_ == Top::accounts) return in(accountFields);
        if (top_ == Top::items) return in(itemFields);
        return in(shownFields);
    }

    static bool text(const Scalar& v, std::string& out) {
        if (v.kind != Scalar::text) return false;
        out = std::move(*v.s);
        return true;
    }
    static bool optText(const Scalar& v, std::optional<std::string>& out) {
        if (v.kind == Scalar::null) return out.reset(), true;
        return text(v, out.emplace());
    }
    static bool integer(const Scalar& v, std::int64_t& out) {
        if (v.kind != Scalar::integer) return false;
        out = v.i;
        return true;
    }
    static bool optDate(const Scalar& v, std::optional<Date>& out) {
        if (v.kind == Scalar::null) return out.reset(), true;
        if (v.kind != Scalar::integer && v.kind != Scalar::real) return false;
        out = v.d;
        return true;
    }
    static bool flag(const Scalar& v, bool& out) {
        if (v.kind != Scalar::boolean) return false;
        out = v.b;
        return true;
    }

    bool scalar(const Scalar& v) {
        if (skip_) return true;
        switch (depth_) {
            case 0: return false;
            case 1: return topScalar(v);
            case 2:
                switch (top_) {
                    case Top::lead: {
                        std::string id;
                        if (!text(v, id)) return false;
                        if (direct_) direct_->lead(std::move(record_), std::move(id));
                        else m.lead->emplace_back(std::move(record_), std::move(id));
                        return true;
                    }
                    case Top::tombstones: {
                        std::int64_t g;
                        if (!integer(v, g)) return false;
                        if (direct_) direct_->tombstone(std::move(record_), g);
                        else m.tombstones->emplace_back(std::move(record_), g);
                        return true;
                    }
                    case Top::kept: {
                        std::string id;
                        if (!text(v, id)) return false;
                        if (direct_) direct_->kept(std::move(id));
                        else m.kept->push_back(std::move(id));
                        return true;
                    }
                    default: return false;
                }
            case 3: return fieldScalar(v);
            default: {
                std::string id;
                return inListed_ && text(v, id) && (account_.listed.insert(std::move(id)), true);
            }
        }
    }

    bool topScalar(const Scalar& v) {
        switch (top_) {
            case Top::schema: return integer(v, m.schema.emplace());
            case Top::generation: return integer(v, m.generation.emplace());
            case Top::floor: return integer(v, m.floor.emplace());
            case Top::kept: return v.kind == Scalar::null && (m.kept.reset(), true);
            case Top::binned: return v.kind == Scalar::null && (m.binned.reset(), true);
            case Top::other: return true;
            default: return false;
        }
    }

    bool fieldScalar(const Scalar& v) {
        const std::string& k = field_;
        if (top_ == Top::accounts) {
            DriveIndex::Account& a = account_;
            if (k == "root") return optText(v, a.root);
            if (k == "order") return (have_ |= 1, integer(v, a.order));
            if (k == "cursor") return optText(v, a.cursor);
            return k != "listed";
        }
        if (top_ == Top::items) {
            DriveIndex::Item& it = item_;
            if (k == "name") return (have_ |= 1, text(v, it.name));
            if (k == "size") return (have_ |= 2, integer(v, it.size));
            if (k == "remote") return (have_ |= 4, text(v, it.remote));
            if (k == "account") return (have_ |= 8, text(v, it.account));
            if (k == "isFolder") return (have_ |= 16, flag(v, it.isFolder));
            if (k == "revision") return (have_ |= 32, text(v, it.revision));
            if (k == "remoteParent") return (have_ |= 64, text(v, it.remoteParent));
            if (k == "created") return optDate(v, it.created);
            if (k == "modified") return optDate(v, it.modified);
            return true;
        }
        DriveIndex::Shown& e = entry_;
        if (k == "id") return (have_ |= 1, text(v, e.id));
        if (k == "name") return (have_ |= 2, text(v, e.name));
        if (k == "size") return (have_ |= 4, integer(v, e.size));
        if (k == "parent") return (have_ |= 8, text(v, e.parent));
        // Negative is below every anchor and never written by the index.
        if (k == "changed") return (have_ |= 16, integer(v, e.changed) && e.changed >= 0);
        if (k == "isFolder") return (have_ |= 32, flag(v, e.isFolder));
        if (k == "revision") return (have_ |= 64, text(v, e.revision));
        if (k == "created") return optDate(v, e.created);
        if (k == "modified") return optDate(v, e.modified);
        if (k == "kept") {
            if (v.kind == Scalar::null) return e.kept.reset(), true;
            return flag(v, e.kept.emplace());
        }
        return true;
    }
};

// The held records, in the file's order of maps.
void hand(Members& m, index_detail::StateBuilder& b) {
    for (auto& [k, v] : *m.accounts) b.account(std::move(k), std::move(v));
    for (auto& [k, v] : *m.items) b.item(std::move(k), std::move(v));
    for (auto& [k, v] : *m.shown) b.shown(std::move(k), std::move(v));
    for (auto& [k, v] : *m.lead) b.lead(std::move(k), std::move(v));
    for (auto& [k, v] : *m.tombstones) b.tombstone(std::move(k), v);
    if (m.kept) {
        b.beginKept();
        for (auto& id : *m.kept) b.kept(std::move(id));
    }
    if (m.binned) {
        b.beginBinned();
        for (auto& [k, v] : *m.binned) b.binned(std::move(k), std::move(v));
    }
}

// The state of the members; `held`: their records are held, not yet handed over.
std::optional<State> build(Members& m, index_detail::StateBuilder& b, bool held) {
    if (!m.schema || !m.generation || !m.floor || !m.accounts || !m.items || !m.shown || !m.lead || !m.tombstones)
        return std::nullopt;
    if (*m.schema != 2) return std::nullopt;
    // Generations so high that later changes could overflow them.
    if (*m.generation > DriveIndex::kGenerationLimit || *m.floor > DriveIndex::kGenerationLimit) return std::nullopt;
    b.schema(*m.schema);
    b.generation(*m.generation);
    b.floor(*m.floor);
    if (held) hand(m, b);
    return b.finish();
}

}  // namespace

std::optional<State> State::decode(std::string_view bytes) {
    {
        index_detail::StateBuilder b;
        Handler h(&b);
        if (Json::sax_parse(bytes.begin(), bytes.end(), &h)) return build(h.m, b, false);
        if (!h.repeated) return std::nullopt;
    }
    index_detail::StateBuilder b;
    Handler h(nullptr);
    if (!Json::sax_parse(bytes.begin(), bytes.end(), &h)) return std::nullopt;
    return build(h.m, b, true);
}

std::optional<State> State::readFile(const std::string& path, std::size_t) {
    try {
        // Never waits on a FIFO, and a directory does not pass for a file.
        auto bytes = platform::files::readSmallFile(path, kLargestFile);
        if (!bytes) return std::nullopt;
        return decode(*bytes);
    } catch (...) {
        // Out of memory is one more file that cannot be read.
        return std::nullopt;
    }
}

}  // namespace tarrow
