#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <random>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <future>
#include <map>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "index/index_detail.hpp"
#include "index/index_number.hpp"
#include "support/index/index_support.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/tasks.hpp"

namespace tarrow::testing_index {
namespace {

namespace fs = std::filesystem;
using platform::json::Json;

State fullState() {
    State s;
    addAccount(s, "A", "ra", 1);
    addAccount(s, "B", std::nullopt, 2);
    s.accounts["A"].cursor = "cur\"sor";
    s.accounts["A"].listed = {"ra", "fa"};
    add(s, item("A", "fa", "ra", "Docs \u00e9\u6587\U0001F600", true, 0, 12.5, 700000000.123456));
    add(s, item("A", "x:y", "fa", "tab\tquote\"back\\slash\x01", false, 1234567890123));
    s.kept = TextSet{"A:fa"};
    s.rebuild(true);
    s.tombstones["A:old"] = 3;
    Shown copy = s.shown.at("A:x:y");
    copy.changed = 0;
    s.binned = RecordMap<Shown>{{"A:x:y", copy}};
    return s;
}

// What a text decodes to. The file reader, reading a few bytes at a time so
// that every key, value and record is cut somewhere, must agree.
std::optional<State> decodeText(const std::string& text) {
    auto direct = State::decode(text);
    const std::string file = ::testing::TempDir() + "index-pieces-" + std::to_string(::getpid()) + ".json";
    EXPECT_TRUE(platform::files::atomicWrite(file, text));
    auto streamed = State::readFile(file, 5);
    std::remove(file.c_str());
    EXPECT_EQ(streamed.has_value(), direct.has_value()) << text.substr(0, 80);
    if (streamed && direct) {
        EXPECT_EQ(*streamed, *direct);
    }
    // The file reader makes the child index as the entries arrive: it must
    // answer as a scan of the entries does.
    if (streamed) {
        std::map<std::string, std::set<const Shown*>> scan;
        for (const auto& [id, e] : streamed->shown) scan[e.parent].insert(&e);
        std::size_t listed = 0;
        for (const auto& [parent, kids] : scan) {
            const auto* got = streamed->childIndex.of(streamed->shown, parent);
            EXPECT_TRUE(got) << parent;
            if (!got) continue;
            EXPECT_EQ(std::set<const Shown*>(got->begin(), got->end()), kids) << parent;
            listed += got->size();
        }
        EXPECT_EQ(listed, streamed->shown.size());
    }
    return direct;
}

// Big files are written by several threads; small ones are forced through
// the same path here.
class IndexFile : public ::testing::TestWithParam<std::size_t> {
protected:
    // A state written with the threads of this run.
    State tuned(State s) const {
        s.tuning.threads = GetParam();
        return s;
    }
};
INSTANTIATE_TEST_SUITE_P(Threads, IndexFile, ::testing::Values(1, 4));

TEST_P(IndexFile, RoundTripKeepsEveryFieldAndAbsence) {
    State bare;
    addAccount(bare, "A", std::nullopt, 0);
    add(bare, item("A", "f", "r", "n", false));
    State many = fullState();
    for (int i = 0; i < 50; ++i) add(many, item("A", "m" + std::to_string(i), "fa", "n\"" + std::to_string(i), i % 2));
    many.rebuild(true);
    for (const State& s : {fullState(), bare, State::fresh(1000), many}) {
        auto back = decodeText(tuned(s).encode());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, s);
        EXPECT_EQ(back->kept.has_value(), s.kept.has_value());
        EXPECT_EQ(back->binned.has_value(), s.binned.has_value());
    }
    // Absent optionals are left out, never null.
    std::string text = tuned(bare).encode();
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(text.find("\"kept\""), std::string::npos);
    EXPECT_EQ(text.find("\"modified\""), std::string::npos);
}

TEST_P(IndexFile, WritesTheKeysOtherReadersExpect) {
    auto j = platform::json::parse(tuned(fullState()).encode());
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["schema"], 2);
    EXPECT_EQ((*j)["accounts"]["A"]["cursor"], "cur\"sor");
    EXPECT_FALSE((*j)["accounts"]["B"].contains("root"));
    const Json& it = (*j)["items"]["A:x:y"];
    for (const char* k : {"account", "remote", "remoteParent", "name", "isFolder", "size", "revision"})
        EXPECT_TRUE(it.contains(k)) << k;
    EXPECT_EQ(it["size"], 1234567890123);
    EXPECT_EQ((*j)["items"]["A:fa"]["modified"].get<double>(), 700000000.123456);
    const Json& e = (*j)["shown"]["A:fa"];
    for (const char* k : {"id", "parent", "name", "isFolder", "size", "revision", "changed", "kept"})
        EXPECT_TRUE(e.contains(k)) << k;
    EXPECT_TRUE((*j)["lead"].is_object());
    EXPECT_EQ((*j)["tombstones"]["A:old"], 3);
    EXPECT_TRUE((*j)["kept"].is_array());
    EXPECT_EQ((*j)["binned"]["A:x:y"]["parent"], "A:fa");
}

// Files already on disk are read by earlier versions: the bytes, not only
// their meaning, stay as they were.
TEST_P(IndexFile, WritesTheSameBytesAsEver) {
    State s;
    addAccount(s, "A", "ra", 1);
    s.accounts["A"].cursor = "c\"1\\";
    s.accounts["A"].listed = {"ra"};
    add(s, item("A", "fa", "ra", "D\u00e9\t\x01\x7f\xff\"x", true, 0, 12.5, 700000000.123456));
    s.kept = TextSet{"A:fa"};
    s.rebuild(true);
    s.tombstones["A:old"] = 3;
    s.binned = RecordMap<Shown>{{"A:b", s.shown.at("A:fa")}};
    const std::string name = R"(D)" "\u00e9" R"(\t\u0001)" "\x7f\uFFFD" R"(\"x)";
    const std::string shown = R"({"id":"A:fa","parent":"","name":")" + name +
                              R"(","isFolder":true,"size":0,"revision":"","modified":700000000.123456,)"
                              R"("created":12.5,"changed":2,"kept":true})";
    EXPECT_EQ(tuned(s).encode(), R"({"schema":2,"accounts":{"A":{"root":"ra","order":1,"cursor":"c\"1\\","listed":["ra"]}},)"
                          R"("items":{"A:fa":{"account":"A","remote":"fa","remoteParent":"ra","name":")" +
                              name +
                              R"(","isFolder":true,"size":0,"revision":"","modified":700000000.123456,"created":12.5}},)"
                              R"("shown":{"A:fa":)" +
                              shown + R"(},"lead":{"A:fa":"A:fa"},"generation":2,"tombstones":{"A:old":3},"floor":1,)"
                                      R"("kept":["A:fa"],"binned":{"A:b":)" +
                              shown + "}}");
}

// Text is escaped in blocks: a byte that needs care is found wherever it
// falls in a name, whatever the name's length.
TEST_P(IndexFile, EscapesAByteThatNeedsItAtAnyPlace) {
    struct Odd {
        std::string raw, read;
    } odds[] = {{"\"", "\""}, {"\\", "\\"}, {"\n", "\n"}, {"\x01", "\x01"}, {"\x1f", "\x1f"}, {"\x7f", "\x7f"},
                {"\u00e9", "\u00e9"}, {"\u6587", "\u6587"}, {"\xff", "\uFFFD"}, {"\xe6\x96", "\uFFFD\uFFFD"}};
    State s;
    addAccount(s, "A", "ra", 1);
    std::map<std::string, std::string> expected;
    for (std::size_t length = 0; length <= 20; ++length)
        for (std::size_t at = 0; at <= length; ++at)
            for (std::size_t k = 0; k < std::size(odds); ++k) {
                const std::string plain(length, 'a');
                const std::string id = std::to_string(length) + "-" + std::to_string(at) + "-" + std::to_string(k);
                add(s, item("A", id, "ra", plain.substr(0, at) + odds[k].raw + plain.substr(at), false));
                expected["A:" + id] = plain.substr(0, at) + odds[k].read + plain.substr(at);
            }
    const std::string text = tuned(s).encode();
    for (unsigned char c : text) ASSERT_GE(c, 0x20) << "a control byte written as it is";
    auto back = State::decode(text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->items.size(), expected.size());
    for (const auto& [key, name] : expected) EXPECT_EQ(back->items.at(key).name, name) << key;
}

// Dates take a quicker way to their shortest form than std::to_chars; the
// text must be the same, digit for digit, on either side of each rule.
TEST(IndexNumbers, DoublesAreWrittenAsStdToCharsWritesThem) {
    std::vector<double> values = {0.0, -0.0, 0.5, 0.001, 0.999, 1.0, 9.999, 10.0, 12.5, 100.0, 123.456, 1e3, 1e8,
                                  7e8, 700000000.123456, 700000000.1, 700000000.01, 123456789.0, 120000000.0,
                                  1200000000.0, 8589934591.999, 8589934592.0, 8589934592.5, 1e15, 1e21, 1e-7,
                                  5e-324, 1.7976931348623157e308};
    std::mt19937_64 rng(7);
    for (int i = 0; i < 100000; ++i) {
        // Whole milliseconds over the whole range, and a few digits more.
        const std::uint64_t milli = rng() % 8589934592000ULL;
        values.push_back(static_cast<double>(milli) / 1000);
        values.push_back(static_cast<double>(milli % 100000000) / 1000);
        values.push_back(static_cast<double>(milli) / 1000 + 1e-4);
        // Whole numbers ending in zeros, where scientific may be shorter.
        std::uint64_t whole = rng() % 9999 + 1;
        for (int zeros = static_cast<int>(rng() % 9); zeros > 0; --zeros) whole *= 10;
        values.push_back(static_cast<double>(whole));
        double any;
        const std::uint64_t bits = rng();
        std::memcpy(&any, &bits, sizeof any);
        if (std::isfinite(any)) values.push_back(any);
    }
    for (double v : {1.0, 2.0, 4.0, 1024.0, 8589934592.0}) {
        values.push_back(std::nextafter(v, 0.0));
        values.push_back(std::nextafter(v, 1e300));
    }
    for (std::size_t i = 0, n = values.size(); i < n; ++i) values.push_back(-values[i]);
    for (double v : values) {
        char expected[32], got[32];
        const std::string_view want(expected, std::to_chars(expected, expected + 32, v).ptr - expected);
        ASSERT_EQ(std::string_view(got, index_detail::shortestDouble(got, v) - got), want);
    }
}

// Numbers are read a quicker way where that is exact; every date and size
// must still be the value std::from_chars reads from the same text.
TEST(IndexNumbers, NumbersAreReadAsStdFromCharsReadsThem) {
    std::vector<std::string> dates = {"0", "-0", "0.0", "-0.0", "0.5", "700000000.123456", "769352724.383",
                                      "0.30000000000000004", "1.0000000000000002", "123456789012345.6",
                                      "999999999999999", "9007199254740993", "9007199254740993.5", "1e3", "1.5E-7",
                                      "-2.5e+300", "0.0000000000000000000001", "0.00000000000000000000001",
                                      "123.4567890123456789012345", "18446744073709551616", "-9223372036854775809"};
    std::vector<std::string> sizes = {"0", "-0", "7", "-7", "999999999999999999", "-999999999999999999",
                                      "9223372036854775807", "-9223372036854775808", "1000000000000000000"};
    std::mt19937_64 rng(11);
    auto digits = [&](int n) {
        std::string d;
        for (int k = 0; k < n; ++k) d.push_back(static_cast<char>('0' + rng() % 10));
        return d;
    };
    for (int i = 0; i < 20000; ++i) {
        // A whole part without a leading zero, and a fraction of 0-24 digits.
        const int whole = static_cast<int>(rng() % 17);
        std::string text = (rng() % 4 == 0 ? "-" : "") + (whole ? std::to_string(1 + rng() % 9) + digits(whole - 1) : "0");
        if (const int fraction = static_cast<int>(rng() % 25); fraction || whole == 0) text += "." + digits(fraction + 1);
        dates.push_back(text);
        sizes.push_back((rng() % 2 ? "-" : "") + std::to_string(1 + rng() % 9) + digits(static_cast<int>(rng() % 18)));
    }
    std::string file = R"({"schema":2,"accounts":{},"items":{)";
    for (std::size_t i = 0; i < dates.size(); ++i) {
        const std::string& size = sizes[i % sizes.size()];
        file += (i ? "," : "") + std::string(R"("a:)") + std::to_string(i) + R"(":{"account":"a","remote":")" +
                std::to_string(i) + R"(","remoteParent":"p","name":"n","isFolder":false,"size":)" + size +
                R"(,"revision":"","created":)" + dates[i] + "}";
    }
    file += R"(},"shown":{},"lead":{},"generation":1,"tombstones":{},"floor":1})";
    auto s = State::decode(file);
    ASSERT_TRUE(s);
    for (std::size_t i = 0; i < dates.size(); ++i) {
        const auto& it = s->items.at("a:" + std::to_string(i));
        double want = 0;
        const std::string& d = dates[i];
        std::from_chars(d.data(), d.data() + d.size(), want);
        ASSERT_TRUE(it.created);
        if (d.find_first_of(".eE") != std::string::npos) {
            EXPECT_EQ(std::signbit(*it.created), std::signbit(want)) << d;
        }
        ASSERT_EQ(*it.created, want) << d;
        const std::string& size = sizes[i % sizes.size()];
        std::int64_t whole = 0;
        const auto r = std::from_chars(size.data(), size.data() + size.size(), whole);
        // A size below 0 is read as 0.
        if (r.ec == std::errc()) {
            ASSERT_EQ(it.size, std::max<std::int64_t>(whole, 0)) << size;
        }
    }
}

TEST_P(IndexFile, InvalidUTF8IsReplacedNotFatal) {
    State s;
    addAccount(s, "A", "ra", 1);
    add(s, item("A", "f", "ra", std::string("bad\xff\xfename"), false));
    auto back = decodeText(tuned(s).encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->items.at("A:f").name, "bad\uFFFD\uFFFDname");
}

TEST_P(IndexFile, RefusesFilesThatDoNotDecode) {
    Json good = *platform::json::parse(tuned(fullState()).encode());
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
    } cases[] = {
        {"schema 1", [](Json& j) { j["schema"] = 1; }},
        {"schema as text", [](Json& j) { j["schema"] = "2"; }},
        {"no floor", [](Json& j) { j.erase("floor"); }},
        {"no lead", [](Json& j) { j.erase("lead"); }},
        {"generation as float", [](Json& j) { j["generation"] = 5.5; }},
        {"generation too big", [](Json& j) { j["generation"] = 1e30; }},
        {"item without revision", [](Json& j) { j["items"]["A:fa"].erase("revision"); }},
        {"item size as text", [](Json& j) { j["items"]["A:fa"]["size"] = "0"; }},
        {"item folder flag as number", [](Json& j) { j["items"]["A:fa"]["isFolder"] = 1; }},
        {"item date as text", [](Json& j) { j["items"]["A:fa"]["created"] = "2020"; }},
        {"shown without changed", [](Json& j) { j["shown"]["A:fa"].erase("changed"); }},
        {"kept mark as text", [](Json& j) { j["shown"]["A:fa"]["kept"] = "yes"; }},
        {"account without listed", [](Json& j) { j["accounts"]["A"].erase("listed"); }},
        {"listed holding a number", [](Json& j) { j["accounts"]["A"]["listed"] = Json::array({1}); }},
        {"kept as object", [](Json& j) { j["kept"] = Json::object(); }},
        {"binned entry without id", [](Json& j) { j["binned"]["A:x:y"].erase("id"); }},
        {"tombstone as text", [](Json& j) { j["tombstones"]["A:old"] = "3"; }},
        {"items as array", [](Json& j) { j["items"] = Json::array(); }},
        // An item is stored under its account and remote id.
        {"item under another remote id", [](Json& j) { j["items"]["A:fa"]["remote"] = "fb"; }},
        {"item under another account", [](Json& j) { j["items"]["A:fa"]["account"] = "B"; }},
        // The next change would overflow.
        {"generation at the largest integer", [](Json& j) { j["generation"] = INT64_MAX; }},
        {"generation just below the largest integer", [](Json& j) { j["generation"] = INT64_MAX - 1; }},
        {"generation above the bound", [](Json& j) { j["generation"] = DriveIndex::kGenerationLimit + 1; }},
        {"floor above the bound", [](Json& j) { j["floor"] = INT64_MAX - 1; }},
        {"negative changed", [](Json& j) { j["shown"]["A:fa"]["changed"] = -3; }},
        {"negative changed in the bin", [](Json& j) { j["binned"]["A:x:y"]["changed"] = -1; }},
    };
    for (const auto& c : cases) {
        Json j = good;
        c.change(j);
        EXPECT_FALSE(decodeText(j.dump())) << c.what;
    }
    auto edited = [&](std::string_view from, std::string_view to) {
        std::string text = good.dump();
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    for (std::string bad : {std::string(), std::string("not json"), good.dump() + "x",
                            edited("\"A:old\":3}", "\"A:old\":3,}"), edited("\"A:old\":3", "\"A:old\":3,,\"A:n\":4"),
                            edited("\"tombstones\":{", "\"tombstones\":{,"),
                            // Numbers no double holds are not silently some other date.
                            edited("\"created\":12.5", "\"created\":1e400"),
                            edited("\"created\":12.5", "\"created\":-1e400"),
                            good.dump().substr(0, good.dump().size() / 2), std::string("[]")})
        EXPECT_FALSE(decodeText(bad)) << bad.substr(0, 40);
}

TEST_P(IndexFile, AcceptsWhatAPlainDecoderAccepts) {
    Json j = *platform::json::parse(tuned(fullState()).encode());
    j["extra"] = Json::object({{"nested", Json::array({1, "two", nullptr, true, {{"k", 1.5e3}}})}});
    j["items"]["A:fa"]["unknown"] = "ignored";
    j["accounts"]["A"]["cursor"] = nullptr;
    j["items"]["A:fa"]["created"] = 12;  // an integer date
    std::string pretty = j.dump(2);
    auto s = decodeText(pretty);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->accounts["A"].cursor);
    EXPECT_EQ(s->items.at("A:fa").created, 12.0);
    EXPECT_EQ(s->items.at("A:fa").name, "Docs \u00e9\u6587\U0001F600");

    // Escapes a foreign writer may use.
    std::string escaped = R"({"schema":2,"accounts":{},"items":{"a:\u00e9\ud83d\ude00\/":{"account":"a",)"
                          R"("remote":"\u00e9\ud83d\ude00/","remoteParent":"p","name":"n\n","isFolder":false,"size":-0,)"
                          R"("revision":""}},"shown":{},"lead":{},"generation":1,"tombstones":{},"floor":1})";
    auto e = decodeText(escaped);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->items.count("a:\u00e9\U0001F600/"));
    EXPECT_FALSE(decodeText(R"({"schema":2,"x":"\ud83d"})")) << "a lone surrogate is not text";

    // A key given twice: the later member wins, wherever the reader cut the map.
    State many = fullState();
    for (int i = 0; i < 40; ++i) add(many, item("A", "m" + std::to_string(i), "fa", "n" + std::to_string(i), false));
    std::string text = tuned(many).encode();
    const std::string items = "\"items\":{";
    text.insert(text.find(items) + items.size(),
                R"("A:m7":{"account":"A","remote":"m7","remoteParent":"fa","name":"early","isFolder":false,)"
                R"("size":0,"revision":""},)");
    auto twice = decodeText(text);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->items.at("A:m7").name, "n7");
    EXPECT_EQ(twice->items.size(), many.items.size());

    // An entry given twice, first under another parent: the later is the one
    // its parent lists, whether the earlier is far ahead or just before it.
    const std::string plain = tuned(fullState()).encode();
    const std::string shown = "\"shown\":{", entry = "\"A:x:y\":{\"id\"";
    for (std::size_t at : {plain.find(shown) + shown.size(), plain.find(entry, plain.find(shown))}) {
        std::string entries = plain;
        entries.insert(at, R"("A:x:y":{"id":"A:x:y","parent":"elsewhere","name":"early","isFolder":false,)"
                           R"("size":0,"revision":"","changed":1},)");
        auto moved = decodeText(entries);
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved->shown.at("A:x:y"), fullState().shown.at("A:x:y"));
    }
}

// Plain runs of a string are taken several bytes at a time: whatever byte
// ends the run, at whatever offset, must be read as a byte-at-a-time reader
// reads it, in keys and in values.
TEST_P(IndexFile, ReadsAStringWhereverItsFirstSpecialByteFalls) {
    struct Case {
        std::string written;                // in the file
        std::optional<std::string> decoded;  // none: the file is refused
    };
    const Case cases[] = {
        {"\xc3\xa9", "\xc3\xa9"},   {"\\\"", "\""},     {"\\n", "\n"}, {"\\u0041", "A"},
        {"\\\\", "\\"},         {"\x7f", "\x7f"},     {"\x01", std::nullopt},
        {"\xff", std::nullopt},
    };
    for (const Case& c : cases)
        for (std::size_t at = 0; at < 34; ++at) {
            const std::string lead(at, 'x'), text = lead + c.written + "yz";
            for (const std::string nameKey : {"name", "na\\u006de"}) {
                const std::string file = R"({"schema":2,"accounts":{},"items":{"a:)" + text +
                                         R"(":{"account":"a","remote":")" + text + R"(","remoteParent":"p",")" + nameKey +
                                         R"(":")" + text +
                                         R"(","isFolder":false,"size":0,"revision":""}},"shown":{},"lead":{},)"
                                         R"("generation":1,"tombstones":{},"floor":1})";
                auto s = decodeText(file);
                ASSERT_EQ(s.has_value(), c.decoded.has_value()) << at << " " << file;
                if (!s) continue;
                const std::string want = lead + *c.decoded + "yz";
                ASSERT_EQ(s->items.size(), 1u);
                EXPECT_EQ(s->items.begin()->first, "a:" + want) << at;
                EXPECT_EQ(s->items.begin()->second.name, want) << at;
            }
        }
}

// Records are cut for the decoding threads where one seems to end and the
// next key to begin. Text that looks so inside a record (a string ending
// in "},", an object in a member the reader does not know) must not cut it.
TEST_P(IndexFile, RecordsHoldingWhatLooksLikeTheirEndAreReadWhole) {
    State s;
    addAccount(s, "A", "ra", 1);
    for (int i = 0; i < 300; ++i)
        add(s, item("A", "m" + std::to_string(i) + "},", "ra", "n" + std::string(i % 4, '}') + "},", i % 3 == 0));
    s.rebuild(true);
    auto back = decodeText(tuned(s).encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);

    Json j = *platform::json::parse(tuned(s).encode());
    for (const char* map : {"items", "shown"})
        for (auto& [key, record] : j[map].items()) record["more"] = Json::object({{"a", Json::object({{"b", 1}})}});
    auto extra = decodeText(j.dump());
    ASSERT_TRUE(extra);
    EXPECT_EQ(*extra, s);
}

// A map is still being filled when the reader moves on to the next key; a
// key given again at the top must not meet the earlier map's filling.
TEST_P(IndexFile, ATopLevelKeyGivenAgainReplacesTheEarlierValue) {
    State later;
    addAccount(later, "A", "ra", 1);
    for (int i = 0; i < 60; ++i) add(later, item("A", "m" + std::to_string(i), "ra", "n" + std::to_string(i), i % 3 == 0));
    later.rebuild(true);
    later.lead.insert_or_assign("A:m1", "A");
    Json earlier = *platform::json::parse(tuned(fullState()).encode());
    std::string text = tuned(later).encode();
    ASSERT_EQ(text.front(), '{');
    ASSERT_EQ(text.back(), '}');
    std::string given = "{";
    for (const char* key : {"items", "shown", "lead", "binned", "tombstones"})
        given += "\"" + std::string(key) + "\":" + earlier[key].dump() + ",";
    const std::string body = given + text.substr(1, text.size() - 2);
    auto back = decodeText(body + ",\"binned\":null}");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, later);
    EXPECT_FALSE(back->binned);
    // Given again with a value that does not decode: refused.
    EXPECT_FALSE(decodeText(body + ",\"items\":{\"A:x\":1}}"));
}

// What the file reader makes of `text` when it reads it `piece` bytes at a time.
std::optional<State> readText(const std::string& text, std::size_t piece) {
    const std::string file = ::testing::TempDir() + "index-cut-" + std::to_string(::getpid()) + ".json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }
    auto back = State::readFile(file, piece);
    std::remove(file.c_str());
    return back;
}

// A file cut short by a crash or a full disk is refused wherever it ends,
// inside a key, a number, an escape, a character or between records.
TEST(IndexFileDamage, RefusesAFileCutAtAnyByte) {
    const std::string text = fullState().encode();
    ASSERT_TRUE(State::decode(text));
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
        const std::string part = text.substr(0, cut);
        ASSERT_FALSE(State::decode(part)) << cut << ": " << part;
        ASSERT_FALSE(readText(part, 3)) << cut << ": " << part;
    }
}

// Damaged files: every text is refused or read, the same way whole and in
// pieces, never read where a plain decoder refuses it, and a state read
// from one is written and read back unchanged.
TEST(IndexFileDamage, ReadsADamagedFileOnlyWhereAPlainDecoderDoes) {
    const std::string text = fullState().encode();
    // Structure, number and escape bytes, a zero byte, and bytes that start,
    // continue or can never be in UTF-8.
    constexpr char kBytes[] = "{}[]\",:0123456789-+.eE \ntfnu\x00\x7f\x80\xbf\xc3\xed\xf0\xff";
    const std::string bytes(kBytes, sizeof kBytes - 1);
    std::mt19937 rng(1234);
    int read = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string damaged = text;
        for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
            const std::size_t at = rng() % damaged.size();
            const char b = bytes[rng() % bytes.size()];
            switch (rng() % 3) {
                case 0: damaged[at] = b; break;
                case 1: damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(at), b); break;
                default: damaged.erase(at, 1);
            }
        }
        const auto direct = State::decode(damaged);
        const auto streamed = readText(damaged, 1 + rng() % 16);
        ASSERT_EQ(direct.has_value(), streamed.has_value()) << damaged;
        if (!direct) continue;
        ++read;
        EXPECT_EQ(*direct, *streamed) << damaged;
        EXPECT_TRUE(platform::json::parse(damaged)) << "read where a plain decoder refuses: " << damaged;
        const auto again = State::decode(direct->encode());
        ASSERT_TRUE(again) << damaged;
        EXPECT_EQ(*again, *direct) << damaged;
    }
    // Some damage leaves a file that still reads (a digit or a name changed).
    EXPECT_GT(read, 0);
}

class IndexOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("index-test-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "index2-test.json").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // The save runs on another thread once the fake clock passes its wait.
    bool waitForFile() {
        for (int i = 0; i < 2000; ++i) {
            if (fs::exists(path)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    fs::path dir;
    std::string path;
};

TEST_F(IndexOnDisk, LoadRuleTakesOnlyAGoodFile) {
    platform::FakeClockScope clock(800000000.0);
    State fresh = DriveIndex::load(path);
    EXPECT_EQ(fresh.generation, 800000000000) << "a lost file never reuses generations";
    EXPECT_EQ(fresh.floor, fresh.generation);
    EXPECT_TRUE(fresh.items.empty());
    EXPECT_FALSE(fresh.kept);

    State good = fullState();
    ASSERT_TRUE(platform::files::atomicWrite(path, good.encode()));
    EXPECT_EQ(DriveIndex::load(path), good);

    Json one = *platform::json::parse(good.encode());
    one["schema"] = 1;
    ASSERT_TRUE(platform::files::atomicWrite(path, one.dump()));
    EXPECT_EQ(DriveIndex::load(path).generation, 800000000000);
    EXPECT_EQ(platform::files::readFile(path), one.dump()) << "the file is left alone at start";

    EXPECT_EQ(State::fresh(0).generation, 1);
    EXPECT_EQ(State::fresh(-5).floor, 1);
}

// Pieces of whole blocks are read past the page cache, others through it;
// a file that does not end on a block is read to its last byte either way.
TEST_F(IndexOnDisk, ReadsTheSameStateWhateverThePiecesAreCutTo) {
    State s;
    addAccount(s, "A", "ra", 1);
    for (int i = 0; i < 3000; ++i)
        add(s, item("A", "f" + std::to_string(i), "ra", "file " + std::to_string(i), false, i, 12.5 + i));
    s.rebuild(true);
    ASSERT_TRUE(platform::files::atomicWrite(path, s.encode()));
    ASSERT_NE(fs::file_size(path) % 4096, 0u);
    for (std::size_t piece : {std::size_t(0), std::size_t(4096), std::size_t(3 * 4096), std::size_t(4096 + 1)}) {
        auto back = State::readFile(path, piece);
        ASSERT_TRUE(back) << piece;
        EXPECT_EQ(*back, s) << piece;
    }
}

// A large file is stored by a task of its own while it is read: it loads the
// same with that task or without one, a file refused half-way leaves nothing
// running, and the loaded records share their texts as stored ones do.
TEST_F(IndexOnDisk, ALargeFileLoadsTheSameWithOrWithoutASecondThread) {
    State s;
    addAccount(s, "A", "ra", 1);
    addAccount(s, "B", "rb", 2);
    for (int f = 0; f < 200; ++f) {
        const std::string name = "folder " + std::to_string(f % 150);
        add(s, item(f % 2 ? "A" : "B", "d" + std::to_string(f), f % 2 ? "ra" : "rb", name, true));
    }
    for (int i = 0; i < 16000; ++i) {
        const int f = i % 200;
        add(s, item(f % 2 ? "A" : "B", "f" + std::to_string(i), "d" + std::to_string(f),
                    "a file with a longer name " + std::to_string(i), false, i, 12.5 + i));
    }
    s.rebuild(true);
    const std::string bytes = s.encode();
    ASSERT_GT(bytes.size(), std::size_t(4) << 20) << "large enough for the second task";
    ASSERT_TRUE(platform::files::atomicWrite(path, bytes));

    for (int threadStarts : {0, 1000}) {
        platform::failThreadStartsForTesting(threadStarts);
        auto back = State::readFile(path);
        platform::failThreadStartsForTesting(0);
        ASSERT_TRUE(back) << threadStarts;
        EXPECT_EQ(*back, s) << threadStarts;
        std::size_t sharing = 0;
        for (const auto& [id, e] : back->shown) {
            auto item = back->items.find(id.view());
            if (item == back->items.end()) continue;
            EXPECT_TRUE(e.id.sameBuffer(item->first)) << id;
            if (e.name == item->second.name) {
                EXPECT_TRUE(e.name.sameBuffer(item->second.name)) << id;
            }
            if (auto parent = back->items.find(e.parent.view()); parent != back->items.end()) {
                EXPECT_TRUE(e.parent.sameBuffer(parent->first)) << id;
            }
            ++sharing;
        }
        EXPECT_GT(sharing, 16000u);
        for (const auto& [key, it] : back->items) {
            EXPECT_TRUE(it.key.sameBuffer(key)) << key;
            if (auto parent = back->items.find(it.parentKey); parent != back->items.end()) {
                EXPECT_TRUE(it.parentKey.sameBuffer(parent->first)) << key;
            }
        }
    }

    for (std::size_t cut : {bytes.size() - 2, bytes.size() / 2}) {
        ASSERT_TRUE(platform::files::atomicWrite(path, std::string_view(bytes).substr(0, cut)));
        EXPECT_FALSE(State::readFile(path)) << cut;
    }
}

TEST_F(IndexOnDisk, LoadGivesAFreshStateForAnythingButARegularFile) {
    platform::FakeClockScope clock(800000000.0);
    // A directory once made the reader allocate its "size" and throw.
    fs::create_directories(path);
    EXPECT_EQ(DriveIndex::load(path).generation, 800000000000);
    fs::remove(path);

    // A FIFO with no writer, in place of the file or of its mark, once
    // blocked the load for ever.
    auto loadBeside = [&](const std::string& fifo, std::int64_t generation) {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        auto loading = std::async(std::launch::async, [&] { return DriveIndex::load(path).generation; });
        if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // A writer that comes and goes ends the reader's wait: it reads
            // no bytes and the end.
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
            ADD_FAILURE() << "the load blocked on a FIFO at " << fifo;
            loading.wait();
        } else {
            EXPECT_EQ(loading.get(), generation) << fifo;
        }
        fs::remove(fifo);
    };
    loadBeside(path, 800000000000);
    State s;
    s.generation = s.floor = 10;
    ASSERT_TRUE(platform::files::atomicWrite(path, s.encode()));
    loadBeside(DriveIndex::markFile(path), 10);
}

TEST_F(IndexOnDisk, AnchorsHandedOutBeforeAnUncleanExitAreRefusedAfterIt) {
    platform::FakeClockScope clock;
    auto fileAt = [&](std::int64_t generation) {
        State s;
        addAccount(s, "A", "ra", 1);
        s.generation = s.floor = generation;
        return s;
    };
    ASSERT_TRUE(platform::files::atomicWrite(path, fileAt(10).encode()));
    std::int64_t anchor = 0;
    {
        DriveIndex index(path);
        index.applyListing("A", "ra", {remote("f", "f.txt", false), remote("g", "g.txt", false)}, clock->now());
        anchor = index.turn([](State& s) { return s.generation; });
        ASSERT_GT(anchor, 10);
        // The process dies before its save: the files stay as they are now.
        fs::copy_file(path, path + ".saved");
        fs::copy_file(DriveIndex::markFile(path), path + ".mark-saved");
    }
    fs::rename(path + ".saved", path);
    fs::rename(path + ".mark-saved", DriveIndex::markFile(path));

    DriveIndex again(path);
    // The restarted index moves on past the anchor with other changes...
    again.applyListing("A", "ra", {remote("h", "h.txt", false), remote("i", "i.txt", false)}, clock->now());
    std::int64_t now = again.turn([](State& s) { return s.generation; });
    ASSERT_GE(now, anchor);
    // ...and never answers the old anchor from them.
    EXPECT_FALSE(again.changes(anchor));
    EXPECT_TRUE(again.changes(now));

    // Marks are written a block at a time, not every turn.
    auto mark = platform::files::readFile(DriveIndex::markFile(path));
    ASSERT_TRUE(mark);
    EXPECT_GT(std::stoll(*mark), now);
    again.applyListing("A", "ra", {remote("j", "j.txt", false)}, clock->now());
    EXPECT_EQ(platform::files::readFile(DriveIndex::markFile(path)), mark);
}

TEST_F(IndexOnDisk, ASaveHoldsTheIndexOnlyForItsSnapshot) {
    platform::FakeClockScope clock;
    State s;
    addAccount(s, "A", "ra", 1);
    std::promise<void> reached, proceed;
    std::shared_future<void> go = proceed.get_future().share();
    DriveIndex::Options options;
    options.beforeSave = [&] {
        reached.set_value();
        go.wait();
    };
    DriveIndex index(path, s, options);
    index.applyListing("A", "ra", {remote("f", "f.txt", false)}, clock->now());
    clock->waitForSleepers(1);
    clock->advance(2.1);
    ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The save has its snapshot and has not written yet: turns go on.
    auto turn = std::async(std::launch::async, [&] {
        return index.applyListing("A", "ra", {remote("f", "f.txt", false), remote("g", "g.txt", false)},
                                  clock->now());
    });
    bool through = turn.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    proceed.set_value();
    ASSERT_TRUE(through) << "a turn waited for the save's write";
    EXPECT_TRUE(turn.get());
    ASSERT_TRUE(waitForFile());
    // The file holds the state as the snapshot took it.
    auto saved = State::readFile(path);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->items.count("A:f"));
    EXPECT_FALSE(saved->items.count("A:g"));
    EXPECT_EQ(index.path("A:g"), "g.txt");
}

// A save takes the bin, the keep marks and the tombstones without copying
// them under the lock: the bin is held like the other tables, and the marks
// and tombstones are copied only when the state changes them while the
// save still reads. Its pin ends once, also when the snapshot is dropped.
TEST_F(IndexOnDisk, ASnapshotSharesTheBinMarksAndTombstonesUntilTheyChange) {
    platform::FakeClockScope clock;
    State s;
    addAccount(s, "A", "ra", 1);
    folder(s, "A", "d", "ra", "d");
    file(s, "A", "in", "d", "in.txt");
    for (const char* id : {"g", "h", "k", "m"}) file(s, "A", id, "ra", std::string(id) + ".txt");
    s.rebuild(true);
    s.setKept({"A:g", "A:h"}, true);
    ASSERT_TRUE(s.moveToBin("A:d", {"A:d", "A:in"}));
    s.remove("A:k");
    s.refresh(true);
    ASSERT_TRUE(s.tombstones.count("A:k"));

    auto snap = s.snapshot();
    const std::string atSnapshot = s.encode();
    EXPECT_TRUE(s.binned->held());
    const auto* tomb = &*s.tombstones.find("A:k");
    // While the save reads: a bin copy replaced, a mark dropped, a tombstone added.
    Shown renamed = *s.binnedEntry("A:d");
    renamed.name = "renamed";
    s.moveToBin("A:d", {}, {renamed});
    s.setKept({"A:h"}, false);
    s.remove("A:m");
    s.refresh(true);
    ASSERT_TRUE(s.tombstones.count("A:m"));
    EXPECT_NE(&*s.tombstones.find("A:k"), tomb) << "the save's tombstones were changed in place";
    ASSERT_TRUE(State::writeSnapshot(path, *snap));
    auto written = State::readFile(path);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, *State::decode(atSnapshot));
    s.unpin(snap);
    EXPECT_FALSE(s.pinned());

    // Let go: changes are made in place again.
    tomb = &*s.tombstones.find("A:k");
    s.remove("A:g");
    s.refresh(true);
    ASSERT_TRUE(s.tombstones.count("A:g"));
    EXPECT_EQ(&*s.tombstones.find("A:k"), tomb);

    // A snapshot dropped without unpin ends its pin all the same.
    s.snapshot();
    EXPECT_FALSE(s.pinned());
}

TEST_F(IndexOnDisk, SavesAreCoalescedAndWrittenTwoSecondsLater) {
    platform::FakeClockScope clock;
    {
        DriveIndex index(path, State{});
        for (int i = 0; i < 10; ++i) {
            index.turn([](State& s) { ++s.generation; });
            index.saveSoon();
            clock->advance(0.1);
        }
        EXPECT_TRUE(index.saveScheduled());
        clock->waitForSleepers(1);
        clock->advance(0.8);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(fs::exists(path)) << "1.8 s after the first call";
        clock->advance(0.21);
        ASSERT_TRUE(waitForFile());
        auto first = State::decode(*platform::files::readFile(path));
        ASSERT_TRUE(first);
        EXPECT_EQ(first->generation, 11);
        for (int i = 0; i < 200 && index.saveScheduled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(index.saveScheduled());

        // Nothing more was scheduled by those calls.
        fs::remove(path);
        clock->advance(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(fs::exists(path));

        // A later change schedules a second save.
        index.turn([](State& s) {
            s.generation = 42;
            s.saveSoon();
        });
        clock->waitForSleepers(1);
        clock->advance(1.9);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(fs::exists(path));
        clock->advance(0.11);
        ASSERT_TRUE(waitForFile());
        EXPECT_EQ(State::readFile(path)->generation, 42);
    }
    // No temporary file is left behind: the index and its mark.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
    // Closed with every generation saved: the next start keeps its anchors.
    EXPECT_EQ(DriveIndex::load(path).generation, 42);
}

// Every executor thread busy and no new one to be had: the turn that wants
// a save must not throw out of its end (that aborts the process).
TEST_F(IndexOnDisk, ASaveNoThreadCanBeStartedForIsScheduledLater) {
    platform::FakeClockScope clock;
    State s;
    addAccount(s, "A", "ra", 1);
    auto withoutThreads = [&](const std::function<void()>& fn) {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<std::size_t> started{0};
        std::vector<platform::Task<void>> blockers;
        // Until every thread runs one: a thread that is just ending a job
        // would take the next one.
        do {
            blockers.push_back(platform::spawn([&started, released] {
                ++started;
                released.wait();
            }));
            while (started < blockers.size()) std::this_thread::yield();
        } while (platform::executorThreadCount() > started);
        platform::failThreadStartsForTesting(1);
        fn();
        platform::failThreadStartsForTesting(0);
        release.set_value();
        for (auto& b : blockers) b.get();
    };
    {
        DriveIndex index(path, s);
        withoutThreads([&] {
            EXPECT_TRUE(index.applyListing("A", "ra", {remote("f", "f.txt", false)}, clock->now()));
            EXPECT_FALSE(index.saveScheduled());
        });
        // The next turn, whatever it is, schedules the save.
        EXPECT_EQ(index.path("A:f"), "f.txt");
        EXPECT_TRUE(index.saveScheduled());
        clock->waitForSleepers(1);
        clock->advance(2.1);
        ASSERT_TRUE(waitForFile());
        for (int i = 0; i < 2000 && index.saveScheduled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        // With no turn after it, closing the index saves.
        withoutThreads([&] {
            EXPECT_TRUE(index.applyListing("A", "ra", {remote("g", "g.txt", false)}, clock->now()));
            EXPECT_FALSE(index.saveScheduled());
        });
    }
    auto saved = State::readFile(path);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->items.count("A:g"));
}

// A mark or a file generation near the largest integer once made the next
// change overflow, and every anchor was refused after it.
TEST_F(IndexOnDisk, GenerationsNearTheLargestIntegerAreNotTaken) {
    platform::FakeClockScope clock(800000000.0);
    State s;
    addAccount(s, "A", "ra", 1);
    s.generation = s.floor = 10;
    for (const std::string mark : {"9223372036854775807", "9223372036854775806", "4611686018427387905"}) {
        ASSERT_TRUE(platform::files::atomicWrite(path, s.encode()));
        ASSERT_TRUE(platform::files::atomicWrite(DriveIndex::markFile(path), mark));
        DriveIndex index(path);
        EXPECT_TRUE(index.applyListing("A", "ra", {remote("f", "f.txt", false)}, clock->now())) << mark;
        const std::int64_t now = index.turn([](State& st) { return st.generation; });
        EXPECT_GT(now, 10) << mark;
        EXPECT_LE(now, DriveIndex::kGenerationLimit) << mark;
        EXPECT_TRUE(index.changes(now)) << mark;
    }
    s.generation = INT64_MAX - 1;
    ASSERT_TRUE(platform::files::atomicWrite(path, s.encode()));
    fs::remove(DriveIndex::markFile(path));
    EXPECT_EQ(DriveIndex::load(path).generation, 800000000000) << "a bad file";
}

// The mark is written with two syncs: other turns go on meanwhile.
TEST_F(IndexOnDisk, TheMarkIsWrittenOutsideTheIndexLock) {
    State s;
    s.generation = s.floor = 100;
    std::function<void()> atMark;
    DriveIndex::Options options;
    options.beforeMark = [&] {
        if (atMark) atMark();
    };
    DriveIndex index(path, s, options);
    index.turn([](State&) {});
    const auto first = platform::files::readFile(DriveIndex::markFile(path));
    ASSERT_EQ(first, std::to_string(100 + DriveIndex::kGenerationBlock));

    int marks = 0;
    atMark = [&] {
        if (++marks > 1) return;
        auto other = std::async(std::launch::async, [&] { return index.turn([](State& st) { return st.generation; }); });
        EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "a turn waited for the mark's write";
    };
    const std::int64_t late = 100 + DriveIndex::kGenerationBlock * 3 / 4;
    index.turn([&](State& st) { st.generation = late; });
    EXPECT_EQ(marks, 1);
    EXPECT_EQ(platform::files::readFile(DriveIndex::markFile(path)), std::to_string(late + DriveIndex::kGenerationBlock));
}

TEST_F(IndexOnDisk, OperationsOfTheIndexScheduleTheirSaves) {
    platform::FakeClockScope clock;
    State s;
    addAccount(s, "A", "ra", 1);
    DriveIndex index(path, s);
    EXPECT_FALSE(index.resetAccount("Z"));
    EXPECT_FALSE(index.saveScheduled());
    EXPECT_TRUE(index.applyListing("A", "ra", {remote("f", "f.txt", false)}, clock->now()));
    EXPECT_TRUE(index.saveScheduled());
    auto [changed, gone] = index.applyCollectingGone(
        "A", [&](State& st) { return st.applyChanges("A", {{"f", std::nullopt}}, clock->now()); });
    EXPECT_TRUE(changed);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].path, "f.txt");
    EXPECT_TRUE(index.children("").empty());
}

TEST_F(IndexOnDisk, ARebuildThatChangesSchedulesASaveAndClosingFlushesIt) {
    platform::FakeClockScope clock;
    {
        State s;
        addAccount(s, "A", "ra", 1);
        file(s, "A", "f", "ra", "a");
        DriveIndex index(path, s);
        EXPECT_FALSE(index.saveScheduled());
        EXPECT_TRUE(index.turn([](State& st) { return st.rebuild(true); }));
        EXPECT_TRUE(index.saveScheduled());
    }
    // Closing the index ran the pending save at once.
    ASSERT_TRUE(fs::exists(path));
    DriveIndex again(path);
    EXPECT_EQ(again.path("A:f"), "a");
    EXPECT_FALSE(again.turn([](State& st) { return st.rebuild(true); }));
    EXPECT_FALSE(again.saveScheduled());
}

}  // namespace
}  // namespace tarrow::testing_index
