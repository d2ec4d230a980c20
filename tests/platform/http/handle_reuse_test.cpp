#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fakes/fake_server.hpp"
#include "platform/http/http.hpp"

namespace http = tarrow::platform::http;
using tarrow::fakes::Call;
using tarrow::fakes::FakeServer;
using tarrow::fakes::Reply;
namespace fs = std::filesystem;

namespace {

// One client serves these one after another on the same pooled handle: no
// method, body, header or time limit of one request may leak into the next.
TEST(ClientHandleReuse, NothingCarriesOverFromOneRequestToTheNext) {
    FakeServer server;
    server.route("*", "/echo", [](const Call& call) {
        return Reply::text(200, call.request.method + ":" + call.request.body);
    });
    http::Client client;

    std::string dirName = (fs::temp_directory_path() / "http-reuse-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dirName.data()), nullptr);
    const fs::path dir = dirName;
    std::ofstream(dir / "src", std::ios::binary) << "0123456789";
    const http::FileSlice slice{(dir / "src").string(), 2, 5};

    struct Case {
        std::string method;
        std::variant<std::monostate, std::string, http::FileSlice> body;
        std::optional<std::string> contentType;
        std::string seenBody;
        std::optional<std::string> contentLength;
    };
    const std::vector<Case> cases = {
        {"POST", std::string("{\"x\":1}"), "application/json", "{\"x\":1}", "7"},
        {"GET", {}, std::nullopt, "", std::nullopt},
        {"PUT", slice, std::nullopt, "23456", "5"},
        {"DELETE", {}, std::nullopt, "", std::nullopt},
        {"HEAD", {}, std::nullopt, "", std::nullopt},
        {"PATCH", std::string("p"), "text/plain", "p", "1"},
        {"GET", {}, std::nullopt, "", std::nullopt},
        {"POST", slice, std::nullopt, "23456", "5"},
        {"POST", {}, std::nullopt, "", "0"},
        {"DELETE", std::string("gone"), std::nullopt, "gone", "4"},
        {"PUT", std::string("in memory"), std::nullopt, "in memory", "9"},
        {"GET", {}, std::nullopt, "", std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::to_string(i) + ": " + c.method);
        server.clearLog();
        http::Request r;
        r.method = c.method;
        r.url = server.url("/echo");
        r.body = c.body;
        r.timeout = 5;
        // Only the first request has a (generous) total deadline.
        if (i == 0) r.totalTimeout = 30;
        if (c.contentType) r.headers = {{"Content-Type", *c.contentType}};
        auto resp = client.send(r);
        ASSERT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body, c.method == "HEAD" ? "" : c.method + ":" + c.seenBody);
        auto seen = server.requests().at(0);
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.body, c.seenBody);
        EXPECT_EQ(seen.header("Content-Type"), c.contentType);
        EXPECT_EQ(seen.header("Content-Length"), c.contentLength);
        EXPECT_FALSE(seen.hasHeader("Expect"));
        EXPECT_FALSE(seen.hasHeader("Accept"));
        EXPECT_FALSE(seen.hasHeader("Transfer-Encoding"));
    }
    fs::remove_all(dir);
}

}  // namespace
