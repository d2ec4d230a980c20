// Pieces of the bridge that need no process: trimming, the property list,
// event streams, bundle paths and start-up values.
#include <gtest/gtest.h>

#include <cstdlib>

#include "bridge/bridge.hpp"
#include "bridge/envelope.hpp"
#include "bridge/line_reader.hpp"
#include "bridge/plist.hpp"
#include "bridge/trim_spaces.hpp"
#include "support/bridge/bridge_support.hpp"

namespace tarrow::mcp {
namespace {

// Checks the bridge's helpers one by one with fixed inputs: trimming, property lists, bundle paths
// and identifiers, event streams, settings from the environment, reading a message's envelope, and
// splitting input into lines. Most tests are tables of input and expected result, with the refused
// forms beside the accepted ones. The settings test is the exception: it changes the environment
// of the process and puts HOME back at its end. The line reader is fed the same input in pieces of
// several sizes, because its result must not depend on where a read ends.
TEST(TrimSpaces, RemovesSpaceSeparatorsAndTabsOnlyAtTheEnds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t ", ""},
        {"\xC2\xA0x\xC2\xA0", "x"},                          // no-break space
        {"\xE1\x9A\x80\xE2\x80\x80x y\xE2\x80\x8A", "x y"},  // ogham, en quad, hair space
        {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80x", "x"},      // narrow nbsp, math space, ideographic
        {"\rx\r", "\rx\r"},                                  // carriage returns stay
        {"\n x", "\n x"},                                    // line separators are not space separators
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                  // zero-width space is not one either
        {"\xE2\x80\xA8x", "\xE2\x80\xA8x"},                  // nor the line separator
        {" \xC3\xA9 ", "\xC3\xA9"},
        {"a\t \xC2\xA0 b", "a\t \xC2\xA0 b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trimSpaces(in), out) << in;
}

// Only direct string members of the outer dictionary count. The nested CFBundleShortVersionString
// of 9 must not be taken for the real one, and the key inside the XML comment must not be seen at
// all.
TEST(PlistStrings, ReadsTextMembersOfTheTopDictionary) {
    auto strings = plistStrings(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <!-- a comment <key>x</key> -->
  <key>CFBundleIdentifier</key>
  <string>com.example.a&amp;b</string>
  <key>Nested</key>
  <dict><key>CFBundleShortVersionString</key><string>9</string><key>A</key><array><string>x</string><dict/></array></dict>
  <key>Flag</key><true/>
  <key>Empty</key><string/>
  <key>CFBundleShortVersionString</key><string><![CDATA[2.<5>]]> &#x263A;&#65;</string>
  <key>Count</key><integer>3</integer>
</dict>
</plist>
)");
    ASSERT_TRUE(strings.has_value());
    // CDATA keeps <5> as plain text, and the character references become U+263A and A. The literal
    // is split before the A because a hex escape takes in all hex digits that follow it, so \xBA
    // and A would merge.
    std::map<std::string, std::string> expected = {
        {"CFBundleIdentifier", "com.example.a&b"},
        {"Empty", ""},
        {"CFBundleShortVersionString", "2.<5> \xE2\x98\xBA" "A"},
    };
    // Comparing the whole map also shows that Flag, Count and Nested, whose values are not
    // strings, leave no entry.
    EXPECT_EQ(*strings, expected);
}

TEST(PlistStrings, RefusesWhatIsNotADictionaryPropertyList) {
    // In order: nothing, a binary list, an array at the top, a wrong closing tag, stray text
    // between key and value, an unknown entity, and an early end.
    const std::vector<std::string> bad = {
        "",
        "bplist00\x01\x02",
        "<plist><array><string>x</string></array></plist>",
        "<plist><dict><key>a</key><string>x</dict></plist>",
        "<plist><dict><key>a</key>text<string>x</string></dict></plist>",
        "<plist><dict><key>a</key><string>&bogus;</string></dict></plist>",
        "<plist><dict><key>a</key>",
    };
    for (const auto& xml : bad) EXPECT_FALSE(plistStrings(xml).has_value()) << xml;
    // An empty dictionary is a valid list: the result is an empty map, which differs from no
    // result.
    EXPECT_TRUE(plistStrings("<plist><dict/></plist>").has_value());
}

TEST(BundlePath, IsThreeComponentsAboveTheExecutable) {
    // The executable's name and the two folders above it are dropped, whatever those folders are
    // called; Helpers works as well as MacOS.
    EXPECT_EQ(bundleFromExecutable("/Applications/Tarrow.app/Contents/MacOS/tarrow_mcp"), "/Applications/Tarrow.app");
    EXPECT_EQ(bundleFromExecutable("/opt/Tarrow.app/Contents/Helpers/tarrow_mcp"), "/opt/Tarrow.app");
    // A path that is too short stops at the root: /usr/bin, then /usr, then /.
    EXPECT_EQ(bundleFromExecutable("/usr/bin/tarrow_mcp"), "/");
    EXPECT_EQ(bundleFromExecutable("/tarrow_mcp"), "/");
}

TEST(BundleID, OnlyIdentifiersThatStayOneFolderAreUsable) {
    // Only the exact names . and .. lead out of a folder. Three dots, or two dots inside a name,
    // are ordinary names.
    for (std::string ok : {"com.example", "a", "...", "com.x.sandbox", "a..b"}) EXPECT_TRUE(isUsableBundleID(ok)) << ok;
    // The length is passed for the last value because a literal alone would end at its NUL and
    // become "a", which is usable.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/etc", std::string("a\0b", 3)}) EXPECT_FALSE(isUsableBundleID(bad)) << bad;
}

TEST(EventStream, EachEventsDataIsOneMessage) {
    EXPECT_TRUE(isEventStream("text/event-stream"));
    EXPECT_TRUE(isEventStream(" Text/Event-Stream ; charset=utf-8"));
    EXPECT_FALSE(isEventStream("application/json"));
    EXPECT_FALSE(isEventStream(""));

    // The body mixes the three line endings of the format: LF, CRLF and a lone CR. Events without
    // data give no message, two data lines are joined by a line feed, and the last event counts
    // although no blank line closes it.
    const std::string body =
        ": keep-alive\n\n"
        "event: message\nid: 1\ndata: {\"a\":1}\n\n"
        "data:{\"b\":\r\ndata: 2}\r\n\r\n"
        "retry: 10\n\n"
        "data: {\"c\":3}\r\rdata: {\"d\":4}";
    std::vector<std::string> expected = {"{\"a\":1}", "{\"b\":\n2}", "{\"c\":3}", "{\"d\":4}"};
    EXPECT_EQ(eventStreamData(body), expected);
    EXPECT_TRUE(eventStreamData("").empty());
    EXPECT_TRUE(eventStreamData(": only a comment\n\n").empty());
}

TEST(Settings, FoldersFollowTheUserDirectoriesAndFallBackToHome) {
    testing::TempDir dir;
    testing::writeWhole(dir / "Tarrow.app/Contents/Info.plist",
                        "<plist><dict><key>CFBundleIdentifier</key><string>com.t</string></dict></plist>");
    // Nothing is written at this path. The settings need only its text, to find the bundle and the
    // Info.plist in it.
    const std::string exe = dir / "Tarrow.app/Contents/MacOS/tarrow_mcp";

    const char* oldHome = std::getenv("HOME");
    // Copied at once, since the setenv calls below may invalidate the pointer that getenv
    // returned.
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "d").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "c").c_str(), 1);
    ::unsetenv("TARROW_MCP_SANDBOX");
    Settings s = settingsFromEnvironment(exe);
    EXPECT_EQ(s.appPath, dir / "Tarrow.app");
    EXPECT_EQ(s.bundleID, "com.t");
    EXPECT_EQ(s.localAPIFile, dir / "d/com.t/local-api.json");
    EXPECT_EQ(s.preferencesFile, dir / "c/com.t/preferences.json");
    // The property list above names no version, so this is the default.
    EXPECT_EQ(s.hostVersion, "1.0");

    // Relative or empty values are not usable base folders.
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    ::setenv("XDG_CONFIG_HOME", "", 1);
    ::setenv("TARROW_MCP_SANDBOX", "1", 1);
    s = settingsFromEnvironment(exe);
    // Sandbox mode adds a suffix to the support name, which keeps both of its files apart from
    // those of the normal host.
    EXPECT_EQ(s.supportName, "com.t.sandbox");
    EXPECT_EQ(s.localAPIFile, dir / ".local/share/com.t.sandbox/local-api.json");
    EXPECT_EQ(s.preferencesFile, dir / ".config/com.t.sandbox/preferences.json");
    ::unsetenv("TARROW_MCP_SANDBOX");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", savedHome.c_str(), 1);
}


TEST(Envelope, ReadsTheMembersThatDecideWithoutTheRest) {
    struct Case {
        std::string line;
        bool json, object;
        // Text of the id as dump() writes it, so a string id keeps its quotes: "two" is expected
        // as \"two\".
        std::optional<std::string> id;  // compact
        std::optional<std::string> method;
        std::optional<std::string> protocolVersion;
        bool meta;
    };
    // Names are matched after their escapes are decoded, and a later duplicate replaces all of the
    // earlier one: params given again as [] drops the version read before. Members count only at
    // their exact place, so a protocolVersion below params.x is ignored. A bare 5 does not count
    // as JSON here, nor does text after the closing brace. Arrays nested 512 deep still pass; 513
    // do not.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", true, true, "7", "ping", std::nullopt, false},
        {R"({"id":{"a":[1,{"b":null}],"c":"d"},"method":"x"})", true, true, R"({"a":[1,{"b":null}],"c":"d"})", "x",
         std::nullopt, false},
        {R"({"id":[[],{}],"method":5})", true, true, "[[],{}]", std::nullopt, std::nullopt, false},
        {R"({"id":null,"method":"ping"})", true, true, "null", "ping", std::nullopt, false},
        // A repeated name counts with its last value.
        {R"({"id":1,"method":"ping","id":"two","method":"tools/call"})", true, true, "\"two\"", "tools/call",
         std::nullopt, false},
        {R"({"method":"initialize","params":{"protocolVersion":"2024-11-05","_meta":{"io.modelcontextprotocol/protocolVersion":1}}})",
         true, true, std::nullopt, "initialize", "2024-11-05", true},
        {R"({"method":"initialize","params":{"x":{"protocolVersion":"a","_meta":{"io.modelcontextprotocol/protocolVersion":1}}}})",
         true, true, std::nullopt, "initialize", std::nullopt, false},
        {R"({"method":"initialize","params":{"protocolVersion":"a"},"params":[]})", true, true, std::nullopt, "initialize",
         std::nullopt, false},
        {R"({"params":{"_meta":{"io.modelcontextprotocol/protocolVersion":1},"_meta":{}}})", true, true, std::nullopt,
         std::nullopt, std::nullopt, false},
        {R"({"m\u0065thod":"p\u0069ng","\u0069d":2})", true, true, "2", "ping", std::nullopt, false},
        {R"([{"id":1,"method":"ping"}])", true, false, std::nullopt, std::nullopt, std::nullopt, false},
        {"5", false, false, std::nullopt, std::nullopt, std::nullopt, false},
        {R"({"id":1,"method":"ping"} x)", false, false, std::nullopt, std::nullopt, std::nullopt, false},
        {R"({"id":1,"method":"ping")", false, false, std::nullopt, std::nullopt, std::nullopt, false},
        {std::string(512, '[') + std::string(512, ']'), true, false, std::nullopt, std::nullopt, std::nullopt, false},
        {std::string(513, '[') + std::string(513, ']'), false, false, std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Cut short so that the cases of deeply nested brackets do not flood a failure message.
        SCOPED_TRACE(c.line.substr(0, 120));
        auto e = readEnvelope(c.line);
        EXPECT_EQ(e.json, c.json);
        EXPECT_EQ(e.object, c.object);
        EXPECT_EQ(e.id ? std::optional<std::string>(e.id->dump()) : std::nullopt, c.id);
        EXPECT_EQ(e.method, c.method);
        EXPECT_EQ(e.protocolVersion, c.protocolVersion);
        EXPECT_EQ(e.metaNamesProtocolVersion, c.meta);
    }
}

// Lines over the cap are not kept; a request among them still yields its id.
TEST(LineReader, SplitsLinesAndReadsTheIdOfLinesOverTheCap) {
    struct Case {
        std::string line;
        bool oversized;
        std::optional<std::string> id;
    };
    // 40 characters are already more than the reader's cap of 32, so any case holding the pad is
    // oversized.
    const std::string pad(40, 'x');
    // An id is reported only for a complete object with both id and method at its top level,
    // because such a line is a request whose sender waits for an answer. Unlike readEnvelope, this
    // scan does not match a name spelled with escapes, so the last case gives no id.
    const std::vector<Case> cases = {
        {R"({"id":1,"method":"a"})", false, std::nullopt},
        {R"({"method":"a","p":")" + pad + R"(","id":5})", true, "5"},
        {R"({"id":"a,\"}{","method":"a","p":")" + pad + R"("})", true, R"("a,\"}{")"},
        {R"({"id" : { "k" : [1, "]"] } ,"method":"a","p":")" + pad + R"("})", true, R"({"k":[1,"]"]})"},
        {R"(  {"p":{"id":1,"method":"a"},"x":")" + pad + R"("})", true, std::nullopt},  // no top-level members
        {R"({"id":1,"p":")" + pad + R"("})", true, std::nullopt},                       // a response: no method
        {R"({"method":"n","p":")" + pad + R"("})", true, std::nullopt},                 // a notification
        {R"([{"id":1,"method":"a","p":")" + pad + R"("}])", true, std::nullopt},
        {R"({"id":1,"method":"a","p":")" + pad + R"("} trailing)", true, std::nullopt},
        {R"({"id":1,"method":"a","p":")" + pad, true, std::nullopt},  // cut off
        {R"({"\u0069d":1,"method":"a","p":")" + pad + R"("})", true, std::nullopt},
    };
    // Pieces of one byte cut through every name, string and escape, pieces of 7 shift against the
    // line ends, and 4096 delivers all the lines in one call.
    for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096)}) {
        LineReader reader(32);
        std::string input;
        for (const auto& c : cases) input += c.line + "\n";
        input += "last";  // no line feed at the end
        std::vector<std::pair<bool, std::string>> lines;  // oversized?, line or id
        // The mark keeps a line ended by the end of input apart from one ended by a line feed.
        auto onLine = [&](std::string& raw, bool lineFeed) { lines.emplace_back(false, raw + (lineFeed ? "" : "<eof>")); };
        auto onOver = [&](const OversizedLine& o) { lines.emplace_back(true, o.requestID.value_or("-")); };
        for (std::size_t at = 0; at < input.size(); at += piece)
            reader.feed(std::string_view(input).substr(at, piece), onLine, onOver);
        // The last line has no line feed, so it stays in the reader until finish() hands it out.
        reader.finish(onLine, onOver);
        SCOPED_TRACE(piece);
        // One entry more than there are cases, for the unterminated last line. ASSERT, because the
        // loop below indexes by case.
        ASSERT_EQ(lines.size(), cases.size() + 1);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].line);
            EXPECT_EQ(lines[i].first, cases[i].oversized);
            if (cases[i].oversized) EXPECT_EQ(lines[i].second, cases[i].id.value_or("-"));
            else EXPECT_EQ(lines[i].second, cases[i].line);
        }
        EXPECT_EQ(lines.back(), std::make_pair(false, std::string("last<eof>")));
    }
}

}  // namespace
}  // namespace tarrow::mcp
