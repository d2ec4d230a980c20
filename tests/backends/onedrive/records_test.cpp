// Graph reply records, their conversion, and the service's name rules.
#include <gtest/gtest.h>

#include "backends/onedrive/onedrive_api.hpp"
#include "platform/text.hpp"

namespace tarrow {
namespace {

using platform::json::Json;

std::optional<RemoteItem> convert(const std::string& text) {
    auto j = Json::parse(text);
    OneDriveAPI::DriveItem item;
    if (!OneDriveAPI::decode(j, item)) return std::nullopt;
    return item.remoteItem();
}

Date iso(const char* s) { return *platform::text::parseISO8601(s); }

TEST(OneDriveRecords, ItemsConvertToRemoteItems) {
    struct Case {
        const char* name;
        const char* json;
        std::optional<RemoteItem> expected;
    };
    RemoteItem file{"A!1", "P!1", "a.txt", false, 12, "\"c:1\"", iso("2024-05-01T10:20:30.567Z"),
                    iso("2024-05-01T10:20:30Z")};
    Case cases[] = {
        {"file",
         R"({"id":"A!1","name":"a.txt","size":12,"file":{"mimeType":"x"},"parentReference":{"id":"P!1","driveId":"d"},
             "lastModifiedDateTime":"2024-05-01T10:20:30.567Z","createdDateTime":"2024-05-01T10:20:30Z","cTag":"\"c:1\""})",
         file},
        {"folder drops size and tag", R"({"id":"F","name":"d","size":1234,"cTag":"t","folder":{"childCount":3}})",
         RemoteItem{"F", std::nullopt, "d", true, 0, "", std::nullopt, std::nullopt}},
        {"no name takes the id, no size or tag", R"({"id":"X","file":{}})",
         RemoteItem{"X", std::nullopt, "X", false, 0, "", std::nullopt, std::nullopt}},
        {"parent without id", R"({"id":"X","name":"n","file":{},"parentReference":{"driveId":"d"}})",
         RemoteItem{"X", std::nullopt, "n", false, 0, "", std::nullopt, std::nullopt}},
        {"unreadable dates are absent",
         R"({"id":"X","name":"n","file":{},"lastModifiedDateTime":"2024-05-01 10:20:30","createdDateTime":"yesterday"})",
         RemoteItem{"X", std::nullopt, "n", false, 0, "", std::nullopt, std::nullopt}},
        {"offset decides the instant", R"({"id":"X","name":"n","file":{},"lastModifiedDateTime":"2024-05-01T12:20:30+02:00"})",
         RemoteItem{"X", std::nullopt, "n", false, 0, "", iso("2024-05-01T10:20:30Z"), std::nullopt}},
        {"the file's own date wins over the service's",
         R"({"id":"X","name":"n","file":{},"lastModifiedDateTime":"2024-05-01T10:20:30Z",
             "fileSystemInfo":{"lastModifiedDateTime":"2020-01-02T03:04:05Z","createdDateTime":"2020-01-01T00:00:00Z"}})",
         RemoteItem{"X", std::nullopt, "n", false, 0, "", iso("2020-01-02T03:04:05Z"), std::nullopt}},
        {"the service's date when the file's is absent or unreadable",
         R"({"id":"X","name":"n","file":{},"lastModifiedDateTime":"2024-05-01T10:20:30Z",
             "fileSystemInfo":{"lastModifiedDateTime":"soon"}})",
         RemoteItem{"X", std::nullopt, "n", false, 0, "", iso("2024-05-01T10:20:30Z"), std::nullopt}},
        {"null file system info", R"({"id":"X","name":"n","file":{},"fileSystemInfo":null})",
         RemoteItem{"X", std::nullopt, "n", false, 0, "", std::nullopt, std::nullopt}},
        {"file system info that is not an object fails", R"({"id":"X","fileSystemInfo":"x"})", std::nullopt},
        {"null facet is absent, neither facet converts like a file", R"({"id":"X","name":"n","file":null,"size":5})",
         RemoteItem{"X", std::nullopt, "n", false, 5, "", std::nullopt, std::nullopt}},
        {"null optionals", R"({"id":"X","name":null,"size":null,"parentReference":null,"cTag":null,"file":{}})",
         RemoteItem{"X", std::nullopt, "X", false, 0, "", std::nullopt, std::nullopt}},
        {"facet that is a string fails", R"({"id":"X","file":"yes"})", std::nullopt},
        {"missing id fails", R"({"name":"n","file":{}})", std::nullopt},
        {"numeric id fails", R"({"id":7,"file":{}})", std::nullopt},
        {"string size fails", R"({"id":"X","size":"12","file":{}})", std::nullopt},
        {"fractional size fails", R"({"id":"X","size":1.5,"file":{}})", std::nullopt},
        {"parent that is a string fails", R"({"id":"X","parentReference":"P"})", std::nullopt},
        {"not an object fails", R"(["X"])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(convert(c.json), c.expected) << c.name;
}

TEST(OneDriveRecords, DeletedFacetAndDownloadAddressAreRead) {
    auto j = Json::parse(R"({"id":"X","file":{},"deleted":{"state":"deleted"},"@microsoft.graph.downloadUrl":"https://h/x"})");
    OneDriveAPI::DriveItem item;
    ASSERT_TRUE(OneDriveAPI::decode(j, item));
    EXPECT_TRUE(item.deleted);
    EXPECT_TRUE(item.file);
    EXPECT_EQ(item.downloadUrl, "https://h/x");
}

TEST(OneDriveRecords, PagesNeedTheirValueArray) {
    OneDriveAPI::Page page;
    EXPECT_FALSE(OneDriveAPI::decode(Json::parse(R"({"@odata.nextLink":"https://h/n"})"), page));
    EXPECT_FALSE(OneDriveAPI::decode(Json::parse(R"({"value":[{"name":"no id"}]})"), page));
    ASSERT_TRUE(OneDriveAPI::decode(Json::parse(R"({"value":[],"@odata.deltaLink":"https://h/d"})"), page));
    EXPECT_TRUE(page.value.empty());
    EXPECT_EQ(page.delta, "https://h/d");
    EXPECT_FALSE(page.next);

    OneDriveAPI::Status status;
    ASSERT_TRUE(OneDriveAPI::decode(Json::parse(R"({"nextExpectedRanges":["5-"]})"), status));
    EXPECT_EQ(status.nextExpectedRanges, std::vector<std::string>{"5-"});
    EXPECT_FALSE(OneDriveAPI::decode(Json::parse(R"({"nextExpectedRanges":[5]})"), status));
    OneDriveAPI::Session session;
    EXPECT_FALSE(OneDriveAPI::decode(Json::parse(R"({})"), session));
}

TEST(OneDriveRecords, NameRules) {
    std::string e = "\xC3\xA9";               // é, one character in two bytes
    std::string eAccent = "e\xCC\x81";        // e + combining acute: one character
    std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one emoji
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        std::string name;
        bool refused;
    } cases[] = {
        {"", true},
        {"report.docx", false},
        {"a\"b", true}, {"a\\b", true}, {"a*b", true}, {"a:b", true}, {"a<b", true},
        {"a>b", true}, {"a?b", true}, {"a/b", true}, {"a|b", true},
        {"name.", true}, {"name ", true}, {" name", true}, {"na me", false},
        {"~$report.docx", true}, {"~report", false}, {"a~$b", false},
        {"x_vti_y", true}, {"_vti_", true}, {"a_VTI_b", false},
        {"con", true}, {"Con.txt", true}, {"CON", true}, {"com0.log", true}, {"LPT9", true},
        {"nul.tar", true}, {"prn", true}, {"aux.c", true}, {".lock", true}, {"desktop.ini", true},
        {"DESKTOP.INI", true}, {"con.tar.gz", false}, {"x.lock", false}, {"desktop", false},
        {"COM10", false}, {"com", false}, {"lpt", false}, {"console", false}, {"CON.", true},
        // Full upper-casing: a dotless i upper-cases to I, a Kelvin sign is a K.
        {"desktop.\xC4\xB1n\xC4\xB1", true}, {".loc\xE2\x84\xAA", true}, {"\xE2\x84\xAA" "elvin", false},
        // Not UTF-8: nothing the service could store.
        {"bad\xFF", true}, {"\xC3", true},
        {std::string(255, 'a'), false}, {std::string(256, 'a'), true},
        {repeat(e, 255), false}, {repeat(e, 256), true},
        {repeat(eAccent, 255), false}, {repeat(eAccent, 256), true},
        {repeat(family, 255), false}, {repeat(family, 256), true},
    };
    for (const auto& c : cases) EXPECT_EQ(OneDriveAPI::refusesName(c.name), c.refused) << c.name;
    EXPECT_EQ(OneDriveAPI::defaultLimits().maxFileSize, 268435456000);
    EXPECT_TRUE(OneDriveAPI::defaultLimits().refuses("a:b"));
}

}  // namespace
}  // namespace tarrow
