#pragma once
// The app-group container shared with the host application: where it is, the
// records the host writes for us (accounts, tokens), Recently Deleted, the
// request files in both directions, and the notifications we post.
//
// Stand-ins on Linux: the bundle's information dictionary is a JSON object the
// driver hands over at start (setBundleInfo); the system's container for a
// group id is $XDG_DATA_HOME/group-containers/<group id> (default
// ~/.local/share/group-containers/<group id>), made 0700; a folder set with
// setContainerOverride wins over both.
//
// Every operation resolves the container afresh, throws nothing and may block
// on a lock file. Edits of a file hold "<file>.lock" (platform::files::FileLock).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/json_fwd.hpp"

namespace tarrow::SharedGroup {

using platform::Date;
using platform::json::Json;

// Darwin notification names.
inline constexpr const char* kActivity = "com.quillfen.tarrow.activity";
inline constexpr const char* kProblemsChanged = "com.quillfen.tarrow.problems-changed";
inline constexpr const char* kDeletedChanged = "com.quillfen.tarrow.deleted-changed";
inline constexpr const char* kReturnOriginal = "com.quillfen.tarrow.return-original";
inline constexpr const char* kOpenWeb = "com.quillfen.tarrow.open-web";
// Followed by the account key.
inline constexpr const char* kRenewTokenPrefix = "com.quillfen.tarrow.renew-token.";

inline constexpr const char* kDefaultGroupID = "K4RV8N2QXZ.com.quillfen.tarrow";

// The extension's information dictionary (a JSON object); "TarrowAppGroup" is read from it.
void setBundleInfo(Json info);
// A container folder chosen at start (driver option, tests); nullopt restores the default.
void setContainerOverride(std::optional<std::string> folder);

std::string groupID();
// The container folder; it exists afterwards as far as it can be made.
std::string container();
// The container's "tokens" folder, made when missing.
std::string tokensFolder();
// container() + "/" + name; the folder is made only when this process has
// not made or found it before.
std::string file(std::string_view name);

// One connected account, from "accounts.json".
struct Account {
    std::string key;
    std::string provider;  // "google", "onedrive", "cloudflare"; anything else gets no store
    std::string label;
    std::optional<std::string> root;
    std::int64_t order = 0;
    std::optional<std::int64_t> free;
    std::optional<std::int64_t> total;
    std::optional<std::string> endpoint;
    friend bool operator==(const Account&, const Account&) = default;
};

// An account's access token, from "tokens/<key>.json".
struct Token {
    std::string access;
    Date expires = 0;
    friend bool operator==(const Token&, const Token&) = default;
};

// One Recently Deleted record in "deleted.json".
struct Deleted {
    // One account's copy of the item, enough to put it back.
    struct Part {
        std::string account;
        std::string remote;
        std::string parent;
        std::string name;
        friend bool operator==(const Part&, const Part&) = default;
    };
    std::string id;
    std::string name;
    std::string path;
    bool isFolder = false;
    std::int64_t size = 0;
    Date at = 0;
    std::vector<Part> parts;
    friend bool operator==(const Deleted&, const Deleted&) = default;
};

// JSON by the shared-file rules (decode is strict per record).
void to_json(Json& j, const Account& v);
bool decode(const Json& j, Account& out);
void to_json(Json& j, const Token& v);
bool decode(const Json& j, Token& out);
void to_json(Json& j, const Deleted::Part& v);
bool decode(const Json& j, Deleted::Part& out);
void to_json(Json& j, const Deleted& v);
bool decode(const Json& j, Deleted& out);

// "accounts.json" as the host wrote it, decoded as a whole: any record that
// does not decode makes the list empty. Missing or unreadable: empty.
std::vector<Account> decodeAccounts(std::string_view bytes);

// Path of the key's token file; nullopt for a key that cannot name a file in
// the "tokens" folder (empty, ".", "..", or holding "/" or NUL).
std::optional<std::string> tokenFile(const std::string& key);
// The key's token file decoded; nullopt when missing, unreadable or undecodable.
std::optional<Token> readToken(const std::string& key);

// Request files.
inline constexpr const char* kKeepRequest = "keep-request.json";
inline constexpr const char* kUnkeepRequest = "unkeep-request.json";
inline constexpr const char* kRestoreRequest = "restore-request.json";
inline constexpr const char* kReturnRequest = "return-request.json";
inline constexpr const char* kOpenRequest = "open-request.txt";

// Adds ids to the request file at `path` (duplicates removed), under its lock.
void appendRequest(const std::vector<std::string>& ids, const std::string& path);
// Takes and deletes the request file at `path`; its texts, or empty. Only a
// small regular file is read; anything else at that name is deleted unread.
std::vector<std::string> drainRequest(const std::string& path);
// Asks the host to return items to where they came from.
void askReturn(const std::vector<std::string>& ids);
// Asks the host to open a web address. Only an https address is passed on:
// the host opens what it finds, so nothing else (a file, a custom scheme)
// may reach it this way. False when the address was refused.
bool askOpen(const std::string& address);

// "onedrive" for a key beginning with 'o', "cloudflare" with 'c', else "google".
std::string providerName(std::string_view key);

// Recently Deleted: records younger than 30 days (later than now included),
// newest first, equal dates in file order. Reads without the lock.
std::vector<Deleted> loadDeleted(Date now);
// Puts `record` first and drops other records with its id.
void putDeleted(std::vector<Deleted>& list, const Deleted& record);
// Under the lock: load (pruned, sorted), run `body`, write always, post.
// False when the file could not be written, errno then telling why.
bool editDeleted(const std::function<void(std::vector<Deleted>&)>& body);
void removeDeleted(const std::string& id);

}  // namespace tarrow::SharedGroup
