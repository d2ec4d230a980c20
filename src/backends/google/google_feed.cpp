// Thumbnails and the change list.
#include "backends/google/google_drive_api.hpp"

namespace tarrow {

namespace http = platform::http;

std::optional<std::string> GoogleDriveAPI::thumbnail(const File& record, int pixels) const {
    auto link = record.thumbnailLink;
    if (!link) {
        link = file(record.id).thumbnailLink;
        if (!link) return std::nullopt;
    }
    // "...=s220" or "...=s220-c": the size and anything after it are replaced.
    if (auto at = link->rfind("=s"); at != std::string::npos) link = link->substr(0, at) + "=s" + std::to_string(pixels);
    if (!isWebAddress(*link)) return std::nullopt;

    // The image host never sees the account's token, and nothing is repeated.
    http::Request req;
    req.method = "GET";
    req.url = *link;
    auto answer = session->send(req);
    if (answer.status != 200) return std::nullopt;
    return std::move(answer.body);
}

GoogleDriveAPI::ChangeList GoogleDriveAPI::changes(const std::string& pageToken) const {
    ChangeList out;
    walkPages(pageToken, [&](const std::optional<std::string>& token) {
        const std::string current = token.value_or(pageToken);
        const Query query = {{"pageToken", current},
                             {"pageSize", "1000"},
                             {"spaces", "drive"},
                             {"includeRemoved", "true"},
                             {"fields", std::string("nextPageToken,newStartPageToken,changes(fileId,removed,file(") +
                                            kFileFields + "))"}};
        auto page = fetch<ChangePage>([&] { return changesRequest(query); });
        for (auto& c : page.changes) out.changes.push_back(std::move(c));
        if (!page.nextPageToken) out.next = page.newStartPageToken.value_or(current);
        return std::move(page.nextPageToken);
    });
    return out;
}

}  // namespace tarrow
