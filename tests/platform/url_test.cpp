#include <gtest/gtest.h>

#include "platform/url.hpp"

namespace url = tarrow::platform::url;

TEST(URL, ParsesOnlyUnambiguousAbsoluteAddresses) {
    struct Case {
        const char* text;
        const char* origin;  // nullptr: does not parse
    };
    const Case cases[] = {
        {"https://www.example.com", "https://www.example.com"},
        {"HTTPS://WWW.Example.COM:443/x", "https://www.example.com"},
        {"http://127.0.0.1:80/a?b#c", "http://127.0.0.1"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"https://host:", "https://host"},
        {"https://[2001:db8::1]:8443/x", "https://[2001:db8::1]:8443"},
        {"https://u:p%40w@host/x", "https://host"},
        {"https://host?q=a/b", "https://host"},
        {"https://host#frag@other", "https://host"},
        {"file:///etc/passwd", nullptr},
        {"/relative/x", nullptr},
        {"host.example.com", nullptr},
        {"://host", nullptr},
        {"1http://host", nullptr},
        {"https://", nullptr},
        {"https://:443", nullptr},
        {"https://a@b@host", nullptr},
        {"https://host\\@evil.example/", nullptr},
        {"https://ho st", nullptr},
        {"https://host\t/", nullptr},
        {"https://ho%73t", nullptr},
        {"https://h\xC3\xB6st", nullptr},
        {"https://host:99999", nullptr},
        {"https://host:8x", nullptr},
        {"https://host:-1", nullptr},
        {"https://[::1", nullptr},
        {"https://[::1]x", nullptr},
        {"https://[fe80::1%25eth0]", nullptr},
        {"https://[v1.x]", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = url::parse(c.text);
        ASSERT_EQ(parsed.has_value(), c.origin != nullptr) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->origin(), c.origin) << c.text;
        }
    }
}

TEST(URL, KeepsEveryComponentAsWritten) {
    auto u = url::parse("HTTP://us:er@Files.Example.com:0808/p/%2F..?q=1&r#f?g");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "http");
    EXPECT_EQ(u->userinfo, "us:er");
    EXPECT_EQ(u->host, "Files.Example.com");
    EXPECT_EQ(u->port, "0808");
    EXPECT_EQ(u->path, "/p/%2F..");
    EXPECT_EQ(u->query, "q=1&r");
    EXPECT_EQ(u->fragment, "f?g");
    EXPECT_TRUE(u->isWeb());
    EXPECT_FALSE(url::parse("ftp://host")->isWeb());

    auto bare = url::parse("https://host");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->path, "");
    EXPECT_FALSE(bare->userinfo || bare->port || bare->query || bare->fragment);
}

TEST(URL, SameOriginNeedsSchemeHostAndPort) {
    const char* base = "https://api.example.com";
    EXPECT_TRUE(url::sameOrigin(base, "https://API.example.com:443/upload"));
    EXPECT_FALSE(url::sameOrigin(base, "http://api.example.com/x"));
    EXPECT_FALSE(url::sameOrigin(base, "https://api.example.com:8443/x"));
    EXPECT_FALSE(url::sameOrigin(base, "https://api.example.com.evil.example/x"));
    EXPECT_FALSE(url::sameOrigin(base, "https://api.example.com@evil.example/x"));
    EXPECT_FALSE(url::sameOrigin(base, "not a url"));
    EXPECT_FALSE(url::sameOrigin("not a url", "not a url"));
}
