#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/json.hpp"

namespace json = tarrow::platform::json;
using json::Json;

TEST(Json, DatesRoundTripExactly) {
    const double dates[] = {0.0, 800000000.123456789, -978307200.5, 1e-9, 726352123.987654321,
                            std::nextafter(800000000.0, 1e12), 4102444800.000001};
    for (double d : dates) {
        Json obj;
        obj["at"] = d;
        auto back = json::parse(json::dump(obj));
        ASSERT_TRUE(back);
        double read = 0;
        ASSERT_TRUE(json::readDouble(*back, "at", read));
        EXPECT_EQ(read, d) << json::dump(obj);
    }
}

TEST(Json, AbsentOptionalsAreLeftOut) {
    Json obj = Json::object();
    json::putOpt(obj, "name", std::optional<std::string>());
    json::putOpt(obj, "size", std::optional<std::int64_t>(5));
    json::putOpt(obj, "kept", std::optional<bool>());
    EXPECT_EQ(json::dump(obj), R"({"size":5})");

    std::optional<std::string> name = "stale";
    EXPECT_TRUE(json::readOptString(obj, "name", name));
    EXPECT_FALSE(name);
    std::optional<bool> kept = true;
    EXPECT_TRUE(json::readOptBool(Json::parse(R"({"kept":null})"), "kept", kept));
    EXPECT_FALSE(kept);
}

TEST(Json, IntegersMustBeJsonIntegersThatFit) {
    struct Case {
        const char* text;
        bool ok;
        std::int64_t value;
    };
    const Case cases[] = {
        {R"({"n":42})", true, 42},
        {R"({"n":-7})", true, -7},
        {R"({"n":9223372036854775807})", true, std::numeric_limits<std::int64_t>::max()},
        {R"({"n":-9223372036854775808})", true, std::numeric_limits<std::int64_t>::min()},
        {R"({"n":9223372036854775808})", false, 0},
        {R"({"n":3.0})", false, 0},
        {R"({"n":3.5})", false, 0},
        {R"({"n":1e3})", false, 0},
        {R"({"n":"3"})", false, 0},
        {R"({"n":true})", false, 0},
        {R"({"n":null})", false, 0},
        {R"({})", false, 0},
    };
    for (const auto& c : cases) {
        auto doc = json::parse(c.text);
        ASSERT_TRUE(doc) << c.text;
        std::int64_t v = 0;
        EXPECT_EQ(json::readInt(*doc, "n", v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // The optional reader accepts absence and null but not a wrong type.
    std::optional<std::int64_t> o;
    EXPECT_TRUE(json::readOptInt(*json::parse(R"({})"), "n", o));
    EXPECT_FALSE(o);
    EXPECT_FALSE(json::readOptInt(*json::parse(R"({"n":2.5})"), "n", o));
    EXPECT_TRUE(json::readOptInt(*json::parse(R"({"n":12})"), "n", o));
    EXPECT_EQ(o, 12);
}

TEST(Json, StrictReadersRejectWrongTypesAndIgnoreUnknownKeys) {
    auto doc = json::parse(R"({"name":"a","flag":true,"size":1.5,"extra":{"x":[1,2]}})");
    ASSERT_TRUE(doc);
    std::string s;
    bool b = false;
    double d = 0;
    EXPECT_TRUE(json::readString(*doc, "name", s));
    EXPECT_EQ(s, "a");
    EXPECT_FALSE(json::readString(*doc, "flag", s));
    EXPECT_TRUE(json::readBool(*doc, "flag", b));
    EXPECT_FALSE(json::readBool(*doc, "name", b));
    EXPECT_TRUE(json::readDouble(*doc, "size", d));
    EXPECT_EQ(d, 1.5);
    // Reading a field of something that is not an object fails quietly.
    EXPECT_FALSE(json::readString(Json::array({1}), "name", s));
}

TEST(Json, UntrustedInputNeverThrows) {
    const std::string bad[] = {"", "{", "[1,2", "{\"a\":}", "nul", "\xff\xfe", "{\"a\":1}}", "1 2",
                               std::string(100000, '[')};
    for (const auto& text : bad) EXPECT_FALSE(json::parse(text)) << text.substr(0, 20);
    std::string deep = std::string(20000, '[') + std::string(20000, ']');
    EXPECT_TRUE(json::parse(deep));
}

TEST(Json, InvalidUTF8IsReplacedOnDump) {
    Json obj;
    obj["name"] = std::string("caf\xC3") + "\xff" + "e";
    std::string out;
    ASSERT_NO_THROW(out = json::dump(obj));
    auto back = json::parse(out);
    ASSERT_TRUE(back) << out;
    std::string name;
    ASSERT_TRUE(json::readString(*back, "name", name));
    EXPECT_EQ(name, "caf\xEF\xBF\xBD\xEF\xBF\xBD" "e");
}
