#include "demo.hpp"

#include <stdlib.h>

#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backends/stores.hpp"
#include "demo_support.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "shared/shared_group.hpp"
#include "shared/storage_failure.hpp"
#include "shared/storage_provider.hpp"
#include "shared/token_source.hpp"

namespace tarrow::drive {

namespace files = platform::files;
namespace json = platform::json;

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
// The piece size the reader works in; the demo reads the second piece.
constexpr std::int64_t kPiece = 4 * kMiB;

// A check of the demo that did not hold.
struct DemoFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Deterministic bytes, different per seed.
std::string patternBytes(std::int64_t size, std::uint32_t seed) {
    std::string out(static_cast<std::size_t>(size), '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < out.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x & 0xff);
    }
    return out;
}

// A private scratch folder removed with everything in it at the end.
class WorkFolder {
public:
    WorkFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarrow-demo-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) throw DemoFailure("cannot make a scratch folder under " + pattern);
        path_ = buf.data();
    }
    ~WorkFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void writeOrThrow(const std::string& path, std::string_view bytes, int mode = 0644) {
    if (!files::atomicWrite(path, bytes, mode)) throw DemoFailure("cannot write " + path);
}

// --- the container, written the way the host application writes it ---------

struct Service {
    std::string key;
    std::string provider;
    std::string label;
    std::string address;
    std::string ownFolder;  // a folder only this account has
};

std::vector<Service> servicesOf(const DemoOptions& o) {
    std::vector<Service> out;
    if (o.google) out.push_back({"gdemo", "google", "Google Drive", *o.google, "Photos"});
    if (o.onedrive) out.push_back({"odemo", "onedrive", "OneDrive", *o.onedrive, "Music"});
    if (o.cloudflare) out.push_back({"cdemo", "cloudflare", "Cloudflare", *o.cloudflare, "Backups"});
    return out;
}

std::vector<SharedGroup::Account> writeContainer(const std::vector<Service>& services, const std::string& token,
                                                 Counter& counter) {
    std::printf("container\n");
    auto t0 = Stopwatch();
    json::Json list = json::Json::array();
    std::int64_t order = 0;
    for (const auto& s : services) {
        SharedGroup::Account a;
        a.key = s.key;
        a.provider = s.provider;
        a.label = s.label;
        a.order = order++;
        if (s.provider == "cloudflare") a.endpoint = s.address;
        json::Json j;
        to_json(j, a);
        list.push_back(std::move(j));
    }
    writeOrThrow(SharedGroup::file("accounts.json"), json::dump(list, 2));
    for (const auto& s : services) {
        auto path = SharedGroup::tokenFile(s.key);
        if (!path) throw DemoFailure("no token file for " + s.key);
        json::Json j;
        to_json(j, SharedGroup::Token{token, platform::clock().now() + 3600});
        writeOrThrow(*path, json::dump(j), 0600);
    }

    auto bytes = files::readFile(SharedGroup::file("accounts.json"));
    auto accounts = SharedGroup::decodeAccounts(bytes ? *bytes : "");
    std::string names;
    for (const auto& a : accounts) names += (names.empty() ? "" : ", ") + a.key + " (" + a.provider + ")";
    counter.check(accounts.size() == services.size(), "accounts.json decodes to every account");
    line("accounts.json", count(accounts.size(), "account") + ": " + names, t0);
    return accounts;
}

// --- one account's store ---------------------------------------------------

// The closure a store asks for its bearer token: the token file, renewed
// through the account's token source when it expires within 60 s.
std::function<std::string()> tokenClosure(const std::string& key) {
    return [key] {
        auto token = SharedGroup::readToken(key);
        if (token && token->expires - platform::clock().now() > 60) return token->access;
        return TokenSource::forKey(key)->renew(false);
    };
}

// No host application runs beside the demo to renew a token, so a refusal is
// only counted and reported.
std::function<void()> refusedClosure(const std::string& key, Counter& counter) {
    return [key, &counter] { counter.refused(key); };
}

// The store a person's account of the service gets, at the demo's addresses.
std::shared_ptr<StorageProvider> makeStore(const Service& s, const DemoOptions& o, Counter& counter) {
    SharedGroup::Account account;
    account.key = s.key;
    account.provider = s.provider;
    if (s.provider == "cloudflare") account.endpoint = s.address;
    const ServiceBases bases{o.google.value_or(""), o.onedrive.value_or("")};
    auto store = serviceStoreAt(bases, account, tokenClosure(s.key), refusedClosure(s.key, counter));
    if (!store) throw DemoFailure("not an endpoint address: " + s.address);
    return store;
}

std::string itemText(const RemoteItem& item) {
    return item.isFolder ? item.name + "/" : item.name + " (" + humanBytes(item.size) + ")";
}

std::string listingText(const std::vector<RemoteItem>& items) {
    std::string out = count(items.size(), "item");
    for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? ": " : ", ") + itemText(items[i]);
    return out;
}

bool holdsName(const std::vector<RemoteItem>& items, const std::string& name) {
    for (const auto& i : items)
        if (i.name == name) return true;
    return false;
}

// What a feed page says, and whether it shows an item named `name`;
// `folders` names the folders the demo made.
std::pair<std::string, bool> pageText(const FeedPage& page, const std::string& name,
                                      const std::map<std::string, std::string>& folders) {
    bool seen = false;
    std::string text;
    if (const auto* items = std::get_if<ItemsPage>(&page)) {
        text = count(items->changes.size(), "changed item");
        for (const auto& c : items->changes) {
            text += c.item ? "; " + itemText(*c.item) : "; " + c.id + " left";
            if (c.item && c.item->name == name) seen = true;
        }
        return {text, seen};
    }
    const auto* listed = std::get_if<FoldersPage>(&page);
    if (!listed) return {"reset: the account must be read again", false};
    text = count(listed->folders.size(), "changed folder");
    for (const auto& [folder, listing] : listed->folders) {
        auto known = folders.find(folder);
        std::string folderName = known != folders.end() ? known->second : "folder " + folder;
        if (!listing) {
            text += "; " + folderName + " is gone";
            continue;
        }
        text += "; " + folderName + " now holds " + listingText(*listing);
        if (holdsName(*listing, name)) seen = true;
    }
    return {text, seen};
}

void printProgress(std::int64_t sent, std::int64_t total, int& quarter) {
    if (total <= 0) return;
    int q = static_cast<int>(sent * 4 / total);
    if (q <= quarter) return;
    quarter = q;
    std::printf("    %-14s %3d%%  %s of %s\n", "progress", static_cast<int>(sent * 100 / total),
                humanBytes(sent).c_str(), humanBytes(total).c_str());
    std::fflush(stdout);
}

// Every operation of the contract the demo shows, in order; the account's
// final tree is left in `account.tree`.
void runAccount(DemoAccount& account, const Service& s, const DemoOptions& o, const std::string& scratch,
                Counter& counter) {
    auto& store = *account.store;
    std::printf("\n%s (%s) at %s\n", s.label.c_str(), s.key.c_str(), s.address.c_str());

    counter.step("limits", [&] {
        auto limits = store.limits();
        return "largest file " + (limits.maxFileSize > 0 ? humanBytes(limits.maxFileSize) : std::string("unlimited")) +
               (limits.refuses("a:b") ? ", refuses names like \"a:b\"" : "");
    });
    std::string root = counter.step("ensureRoot", [&] {
        account.root = store.ensureRoot(std::nullopt);
        return "own top folder " + account.root;
    }) ? account.root : "";
    if (root.empty()) return;

    std::string projects, ownFolder;
    if (!counter.step("makeFolder", [&] {
            projects = store.makeFolder("Projects", root).id;
            ownFolder = store.makeFolder(s.ownFolder, root).id;
            return "Projects/ and " + s.ownFolder + "/";
        }))
        return;

    const std::string notesName = "notes.txt";
    const std::string notes = scratch + "/" + s.key + "-notes.txt";
    const std::string notesText = "Notes kept in the " + s.label + " account.\n";
    const std::string bigName = s.provider + "-sample.bin";
    const std::string big = scratch + "/" + s.key + "-sample.bin";
    const std::string bigBytes = patternBytes(o.bigBytes, static_cast<std::uint32_t>(s.key[0]));
    writeOrThrow(notes, notesText);
    writeOrThrow(big, bigBytes);

    std::string notesId, bigId;
    if (!counter.step("upload", [&] {
            auto item = store.upload(notes, notesName, projects, std::nullopt, platform::clock().now(), {});
            notesId = item.id;
            if (item.size != static_cast<std::int64_t>(notesText.size()))
                throw DemoFailure("stored size " + std::to_string(item.size));
            return "Projects/" + itemText(item);
        }))
        return;
    int quarter = 0;
    auto t0 = Stopwatch();
    if (!counter.step("upload", [&] {
            auto item = store.upload(big, bigName, projects, std::nullopt, platform::clock().now(),
                                     [&](std::int64_t sent, std::int64_t total) { printProgress(sent, total, quarter); });
            bigId = item.id;
            if (item.size != o.bigBytes) throw DemoFailure("stored size " + std::to_string(item.size));
            return "Projects/" + itemText(item) + ", " + rate(o.bigBytes, t0.seconds());
        }))
        return;

    counter.step("children", [&] { return "Projects holds " + listingText(store.children(projects)); });

    counter.step("read", [&] {
        ByteRange piece{kPiece, std::min<std::int64_t>(2 * kPiece, o.bigBytes)};
        auto t = Stopwatch();
        std::string bytes = store.read(bigId, piece);
        double took = t.seconds();
        if (bytes.size() != static_cast<std::size_t>(piece.length()))
            throw DemoFailure("got " + std::to_string(bytes.size()) + " bytes for " + humanBytes(piece.length()));
        if (bytes != bigBytes.substr(static_cast<std::size_t>(piece.lower), bytes.size()))
            throw DemoFailure("the bytes differ from the uploaded file");
        return "piece " + humanBytes(piece.lower) + " to " + humanBytes(piece.upper) + " of " + bigName +
               ", same bytes as sent, " + rate(piece.length(), took);
    });

    std::string cursor;
    if (!counter.step("latestCursor", [&] {
            cursor = store.latestCursor();
            return std::string("cursor taken");
        }))
        return;
    const std::string renamed = "meeting notes.txt";
    if (!counter.step("update", [&] {
            auto item = store.update(notesId, renamed, projects, std::nullopt);
            notesId = item.id;
            return "renamed " + notesName + " to " + item.name;
        }))
        return;
    counter.step("changes", [&] {
        std::string since = cursor, said;
        for (int page = 0; page < 5; ++page) {
            auto p = store.changes(since);
            auto [text, seen] = pageText(p, renamed, {{root, "the top folder"}, {projects, "Projects"},
                                                       {ownFolder, s.ownFolder}});
            said += (said.empty() ? "" : " | ") + text;
            if (seen) return said + " -> the rename shows";
            const std::string* next = p.next();
            if (!next || *next == since) break;
            since = *next;
        }
        throw DemoFailure("the rename did not show: " + said);
    });

    counter.step("bin", [&] {
        store.bin(notesId);
        auto left = store.children(projects);
        if (holdsName(left, renamed)) throw DemoFailure("still listed in Projects");
        return renamed + " is in the bin; Projects holds " + listingText(left);
    });
    counter.step("unbin", [&] {
        store.unbin(notesId, renamed, projects);
        auto back = store.children(projects);
        if (!holdsName(back, renamed)) throw DemoFailure("not back in Projects");
        return renamed + " is back in Projects";
    });

    counter.step("tree", [&] {
        account.tree.clear();
        std::vector<std::string> folders{root};
        std::size_t total = 0;
        while (!folders.empty()) {
            std::string folder = folders.back();
            folders.pop_back();
            auto listing = store.children(folder);
            for (const auto& i : listing)
                if (i.isFolder) folders.push_back(i.id);
            total += listing.size();
            account.tree.emplace_back(folder, std::move(listing));
        }
        return "listed " + drive::count(account.tree.size(), "folder") + " holding " + drive::count(total, "item");
    });
}

}  // namespace

std::optional<DemoOptions> parseDemoOptions(const std::vector<std::string>& args) {
    DemoOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool hasValue = i + 1 < args.size();
        if (a == "--google" && hasValue) o.google = args[++i];
        else if (a == "--onedrive" && hasValue) o.onedrive = args[++i];
        else if (a == "--cloudflare" && hasValue) o.cloudflare = args[++i];
        else if (a == "--big-mib" && hasValue) {
            char* end = nullptr;
            long long mib = std::strtoll(args[++i].c_str(), &end, 10);
            if (!end || *end != '\0' || mib < 8 || mib > 1024) {
                std::fprintf(stderr, "tarrow-drive demo: --big-mib wants a number from 8 to 1024\n");
                return std::nullopt;
            }
            o.bigBytes = mib * kMiB;
        } else {
            std::fprintf(stderr, "tarrow-drive demo: unknown or incomplete option %s\n", a.c_str());
            return std::nullopt;
        }
    }
    if (!o.google && !o.onedrive && !o.cloudflare) {
        std::fprintf(stderr, "tarrow-drive demo: give at least one of --google, --onedrive, --cloudflare\n");
        return std::nullopt;
    }
    return o;
}

int runDemo(const std::vector<std::string>& args, const std::optional<std::string>& keptContainer) {
    auto options = parseDemoOptions(args);
    if (!options) return 2;
    const char* token = std::getenv("TARROW_DEMO_TOKEN");
    if (!token || !*token) {
        std::fprintf(stderr, "tarrow-drive demo: set TARROW_DEMO_TOKEN to the token the services accept\n");
        return 2;
    }

    auto started = Stopwatch();
    Counter counter;
    try {
        WorkFolder work;
        const std::string container = keptContainer ? *keptContainer : work.path() + "/container";
        const std::string scratch = work.path() + "/files";
        if (!files::makePrivateDirectory(container) || !files::makePrivateDirectory(scratch))
            throw DemoFailure("cannot make folders in " + work.path());
        SharedGroup::setContainerOverride(container);

        auto services = servicesOf(*options);
        auto accounts = writeContainer(services, token, counter);
        counter.step("tokens", [&] {
            std::size_t same = 0;
            for (const auto& s : services)
                if (tokenClosure(s.key)() == token) ++same;
            if (same != services.size()) throw DemoFailure(std::to_string(same) + " tokens read back unchanged");
            return count(same, "token file") + " (mode 0600) read back through the token closure, values not shown";
        });

        std::vector<DemoAccount> runs;
        for (const auto& s : services) {
            DemoAccount run;
            run.key = s.key;
            run.label = s.label;
            run.store = makeStore(s, *options, counter);
            runAccount(run, s, *options, scratch, counter);
            runs.push_back(std::move(run));
        }
        for (auto& a : accounts)
            for (const auto& r : runs)
                if (r.key == a.key && !r.root.empty()) a.root = r.root;
        if (keptContainer) {
            // As the host application does once it knows each account's top folder.
            json::Json list = json::Json::array();
            for (const auto& a : accounts) {
                json::Json j;
                to_json(j, a);
                list.push_back(std::move(j));
            }
            writeOrThrow(SharedGroup::file("accounts.json"), json::dump(list, 2));
            std::printf("\ncontainer kept at %s\n", container.c_str());
        }

        showMergedTree(container + "/index2-demo.json", accounts, runs, counter);
        SharedGroup::setContainerOverride(std::nullopt);
    } catch (const std::exception& e) {
        SharedGroup::setContainerOverride(std::nullopt);
        counter.fail("demo", e.what());
    }
    return counter.finish(started.seconds());
}

}  // namespace tarrow::drive
