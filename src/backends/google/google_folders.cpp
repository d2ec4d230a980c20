// The app folder, new folders, listings, renames, moves and the bin.
#include "backends/google/google_drive_api.hpp"

#include "platform/tasks.hpp"

namespace tarrow {

using platform::json::Json;

namespace {
constexpr const char* kAppFolderName = "Tarrow";
}

std::string GoogleDriveAPI::appFolder(const std::optional<std::string>& known) const {
    if (known) {
        // Any trouble with the remembered id only means it has to be found again.
        try {
            File record = file(*known);
            if (!record.trashed.value_or(false)) return record.id;
        } catch (const platform::Cancelled&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    const std::string expression = std::string("name = '") + kAppFolderName + "' and mimeType = '" + kFolderType +
                                   "' and trashed = false and 'root' in parents";
    auto found = fetch<List>([&] { return searchRequest(expression); });
    if (!found.files.empty()) return found.files.front().id;
    return makeFolder(kAppFolderName, "root").id;
}

GoogleDriveAPI::File GoogleDriveAPI::makeFolder(const std::string& name, const std::string& parent) const {
    checkName(name);
    Json body = {{"name", name}, {"mimeType", kFolderType}, {"parents", Json::array({parent})}};
    const std::string bytes = platform::json::dump(body);
    return decode<File>(send([&] { return createRequest(bytes); }).body);
}

std::vector<GoogleDriveAPI::File> GoogleDriveAPI::children(const std::string& folder) const {
    std::string expression = "'";
    expression += quoteLiteral(folder);
    expression += "' in parents and trashed = false";
    Query query = {{"q", std::move(expression)},
                   {"pageSize", "1000"},
                   {"fields", std::string("nextPageToken,files(") + kFileFields + ")"},
                   {"spaces", "drive"}};
    std::vector<File> out;
    walkPages(std::nullopt, [&](const std::optional<std::string>& token) {
        if (token) query["pageToken"] = *token;
        auto page = fetch<Page>([&] { return listRequest(query); });
        for (auto& f : page.files)
            if (!f.isGoogleDocument()) out.push_back(std::move(f));
        return std::move(page.nextPageToken);
    });
    return out;
}

GoogleDriveAPI::File GoogleDriveAPI::update(const std::string& id, const std::optional<std::string>& name,
                                            const std::optional<std::string>& from,
                                            const std::optional<std::string>& to) const {
    Json body = Json::object();
    if (name) {
        checkName(*name);
        body["name"] = *name;
    }
    const std::string bytes = platform::json::dump(body);
    Query query = {{"fields", kFileFields}};
    if (to && from) {
        if (*from != *to) {
            query["addParents"] = *to;
            query["removeParents"] = *from;
        }
    } else if (to) {
        // The service refuses a second parent, so the current ones must go in
        // the same request; without `from` they are asked for first.
        std::string remove;
        bool there = false;
        for (const auto& parent : file(id).parents.value_or(std::vector<std::string>{})) {
            if (parent == *to) {
                there = true;
                continue;
            }
            if (!remove.empty()) remove += ',';
            remove += parent;
        }
        if (!there) query["addParents"] = *to;
        if (!remove.empty()) query["removeParents"] = remove;
    }
    return decode<File>(send([&] { return patchRequest(id, query, bytes); }).body);
}

void GoogleDriveAPI::trash(const std::string& id) const {
    const std::string bytes = platform::json::dump(Json{{"trashed", true}});
    // An item the service no longer knows is as good as binned.
    send([&] { return trashRequest(id, bytes); }, {404});
}

void GoogleDriveAPI::untrash(const std::string& id) const {
    const std::string bytes = platform::json::dump(Json{{"trashed", false}});
    send([&] { return trashRequest(id, bytes); });
}

}  // namespace tarrow
