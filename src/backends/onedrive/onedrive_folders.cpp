// App folder, listings, item metadata, new folders, web addresses, thumbnails.
#include "backends/onedrive/onedrive_api.hpp"
#include "platform/text.hpp"

namespace tarrow {

namespace http = platform::http;
namespace json = platform::json;
using Kind = StorageFailure::Kind;

std::string OneDriveAPI::ensureRoot(const std::optional<std::string>&) {
    if (auto known = memo_->root()) return *known;
    auto folder = getItem(url("/me/drive/special/approot", {{"$select", "id"}}));
    memo_->setRoot(folder.id);
    return folder.id;
}

// The account's own bin: a folder of that name right inside the app folder.
// Listings and the change feed both hide it by this one rule, so a person's
// folder that happens to bear the name elsewhere stays visible.
bool OneDriveAPI::isOwnBin(const DriveItem& item, const std::string& parentId, const std::string& appFolder) const {
    return item.folder && item.name && isBinName(*item.name) && platform::text::canonicallyEqual(parentId, appFolder);
}

// The service finds the bin by its name without regard to case, so a folder
// it would hand out as the bin is one whatever its case.
bool OneDriveAPI::isBinName(const std::string& name) {
    return platform::text::folded(name) == platform::text::folded(binFolderName);
}

std::vector<RemoteItem> OneDriveAPI::children(const std::string& folder) {
    std::vector<RemoteItem> result;
    std::optional<std::string> appFolder;
    // A later page that cannot be fetched must not pass for the end of the
    // folder: the caller would take its items as deleted.
    walkPages(
        url(itemPath(folder) + "/children", {{"$top", "200"}, {"$select", itemFields}}),
        [&](Page& page) {
            for (const auto& child : page.value) {
                if (!child.file && !child.folder) continue;
                std::string parent = child.parentId().value_or(folder);
                if (child.folder && child.name && isBinName(*child.name)) {
                    if (!appFolder) appFolder = ensureRoot(std::nullopt);
                    if (isOwnBin(child, parent, *appFolder)) continue;
                }
                result.push_back(child.remoteItem());
            }
            return false;
        },
        "badReply");
    return result;
}

RemoteItem OneDriveAPI::item(const std::string& id) {
    auto found = getItem(url(itemPath(id), {{"$select", itemFields}}));
    if ((found.file || found.folder) && !found.deleted) return found.remoteItem();
    throw StorageFailure(Kind::notFound, 404);
}

std::optional<std::string> OneDriveAPI::webLink(const std::string& id, bool) {
    std::string address = url(itemPath(id), {{"$select", "webUrl"}});
    auto reply = send([&] { return pageRequest(address); }, {}, true, true);
    auto web = decodeReply<Web>(reply.body);
    if (!web.webUrl) return std::nullopt;
    return usableAddress(*web.webUrl);
}

RemoteItem OneDriveAPI::makeFolder(const std::string& name, const std::string& parent) {
    checkName(name);
    json::Json body = {{"name", name}, {"folder", json::Json::object()}, {"@microsoft.graph.conflictBehavior", "fail"}};
    std::string text = json::dump(body);
    std::string address = url(itemPath(parent) + "/children", {{"$select", itemFields}});
    try {
        auto reply = send([&] { return bodyRequest("POST", address, "application/json", text); }, {}, true, true);
        return decodeReply<DriveItem>(reply.body).remoteItem();
    } catch (const StorageFailure& f) {
        if (f.kind != Kind::conflict) throw;
        // Only a live folder of that name counts as the folder asked for; a
        // file or a deleted item there stays a clash.
        auto existing = getItem(url(childPath(parent, name), {{"$select", itemFields}}));
        if (!existing.folder || existing.deleted) throw;
        return existing.remoteItem();
    }
}

std::optional<std::string> OneDriveAPI::thumbnail(const std::string& id, int pixels) {
    std::string size = pixels < 801 ? "large" : "c" + std::to_string(pixels) + "x" + std::to_string(pixels);
    std::string address = url(itemPath(id) + "/thumbnails/0/" + size + "/content");
    auto reply = send([&] { return pageRequest(address); }, {302, 404}, false, true);
    if (reply.status != 302) return std::nullopt;
    auto location = reply.header("Location");
    if (!location) return std::nullopt;
    auto image = usableAddress(*location);
    if (!image) return std::nullopt;
    // The image host gets no token.
    http::Request r;
    r.url = *image;
    auto answer = session_->send(r);
    if (answer.status != 200) return std::nullopt;
    return std::move(answer.body);
}

}  // namespace tarrow
