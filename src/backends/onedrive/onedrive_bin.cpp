// Rename and move, and the account's own bin folder with its stamped names.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "backends/onedrive/onedrive_api.hpp"
#include "platform/text.hpp"

namespace tarrow {

namespace http = platform::http;
namespace json = platform::json;
using Kind = StorageFailure::Kind;

namespace {

constexpr std::size_t kBinNameLength = 250;
constexpr std::size_t kStampLength = 17;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// The longest prefix of whole user-perceived characters, at most `count` of them.
std::string firstCharacters(const std::string& s, std::size_t count) {
    if (platform::text::graphemeCount(s) <= count) return s;
    std::vector<std::size_t> cuts;  // code point boundaries
    for (std::size_t i = 1; i <= s.size(); ++i)
        if (i == s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) cuts.push_back(i);
    std::size_t lo = 0, hi = cuts.size();  // answer among cuts[0, hi)
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if (platform::text::graphemeCount(std::string_view(s).substr(0, cuts[mid])) <= count) lo = mid + 1;
        else hi = mid;
    }
    return lo == 0 ? std::string() : s.substr(0, cuts[lo - 1]);
}

json::Json moveBody(const std::string& name, const std::string& parent) {
    return {{"name", name}, {"parentReference", {{"id", parent}}}, {"@microsoft.graph.conflictBehavior", "rename"}};
}

}  // namespace

std::int64_t OneDriveAPI::zoneOffset(Date at) const {
    if (zone_) return zone_(at);
    std::time_t t = static_cast<std::time_t>(std::floor(platform::unixFromDate(at)));
    std::tm local{};
    if (!localtime_r(&t, &local)) return 0;
    return local.tm_gmtoff;
}

std::string OneDriveAPI::binNameFor(const std::string& name, Date at) const {
    auto seconds = static_cast<std::int64_t>(std::floor(platform::unixFromDate(at))) + zoneOffset(at);
    std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    std::int64_t inDay = seconds - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04lld-%02u-%02u %02lld%02lld%02lld", static_cast<long long>(y), m, d,
                  static_cast<long long>(inDay / 3600), static_cast<long long>(inDay / 60 % 60),
                  static_cast<long long>(inDay % 60));
    std::string out = firstCharacters(std::string(stamp) + " " + name, kBinNameLength);
    // The service refuses names that end with a blank or a dot.
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
    return out;
}

std::optional<Date> OneDriveAPI::stampOf(const std::string& binName) const {
    if (platform::text::graphemeCount(binName) <= kStampLength + 1) return std::nullopt;
    const std::string s = binName.substr(0, kStampLength);
    auto digits = [&](std::size_t at, std::size_t n, int& out) {
        out = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, se;
    if (!digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) || s[10] != ' ' ||
        !digits(11, 2, h) || !digits(13, 2, mi) || !digits(15, 2, se))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > daysInMonth(y, static_cast<unsigned>(mo)) ||
        h > 23 || mi > 59 || se > 59)
        return std::nullopt;
    double local = static_cast<double>(daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                                       h * 3600 + mi * 60 + se);
    Date asUTC = platform::dateFromUnix(local);
    // Local wall time back to an instant: the zone's offset near that time.
    Date guess = asUTC - static_cast<double>(zoneOffset(asUTC));
    return asUTC - static_cast<double>(zoneOffset(guess));
}

RemoteItem OneDriveAPI::update(const std::string& id, const std::optional<std::string>& name,
                               const std::optional<std::string>& from, const std::optional<std::string>& to) {
    if (name) checkName(*name);
    json::Json body = json::Json::object();
    if (name) body["name"] = *name;
    if (to && (!from || !platform::text::canonicallyEqual(*from, *to))) body["parentReference"] = {{"id", *to}};
    if (body.empty()) return item(id);
    std::string text = json::dump(body);
    std::string address = url(itemPath(id), {{"$select", itemFields}});
    auto reply = send([&] { return bodyRequest("PATCH", address, "application/json", text); }, {}, true, true);
    return decodeReply<DriveItem>(reply.body).remoteItem();
}

std::optional<std::string> OneDriveAPI::findBin(const std::string& appFolder) {
    try {
        auto found = getItem(url(childPath(appFolder, binFolderName), {{"$select", "id,folder"}}));
        // Only a folder is the bin: moves into a file of that name would fail
        // while binning reported success.
        if (found.folder) return found.id;
    } catch (const StorageFailure& f) {
        if (f.kind != Kind::notFound) throw;
    }
    return std::nullopt;
}

std::string OneDriveAPI::binFolder() {
    if (auto known = memo_->bin()) return *known;
    std::string root = ensureRoot(std::nullopt);
    if (auto found = findBin(root)) {
        memo_->setBin(*found);
        return *found;
    }
    // Where something else holds the name, making the folder fails as any
    // folder's making does.
    auto made = makeFolder(binFolderName, root);
    memo_->setBin(made.id);
    return made.id;
}

void OneDriveAPI::relocate(const std::string& id, const std::string& name, const std::string& parent) {
    std::string text = json::dump(moveBody(name, parent));
    std::string address = url(itemPath(id));
    send([&] { return bodyRequest("PATCH", address, "application/json", text); }, {}, true, true);
}

void OneDriveAPI::bin(const std::string& id) {
    RemoteItem current;
    try {
        current = item(id);
    } catch (const StorageFailure& f) {
        if (f.kind == Kind::notFound) return;  // nothing left to bin
        throw;
    }
    std::string binId = binFolder();
    std::string name = binNameFor(current.name, platform::clock().now());
    try {
        relocate(id, name, binId);
        return;
    } catch (const StorageFailure& f) {
        if (f.kind != Kind::notFound) throw;
    }
    try {
        item(id);
    } catch (const StorageFailure&) {
        return;  // the item itself is gone
    }
    // The item is there, so the bin folder must have gone: find or make it again.
    memo_->setBin(std::nullopt);
    try {
        relocate(id, name, binFolder());
    } catch (const StorageFailure& f) {
        if (f.kind != Kind::notFound) throw;
    }
}

std::int64_t OneDriveAPI::emptyBin(Date now) {
    auto binId = findBin(ensureRoot(std::nullopt));
    if (!binId) return 0;
    std::int64_t count = 0;
    for (const auto& entry : children(*binId)) {
        auto stamp = stampOf(entry.name);
        if (!stamp || !(now - *stamp > kBinKeep)) continue;
        std::string address = url(itemPath(entry.id));
        send(
            [&] {
                http::Request r = pageRequest(address);
                r.method = "DELETE";
                return r;
            },
            {404}, true, true);
        ++count;
    }
    return count;
}

void OneDriveAPI::unbin(const std::string& id, const std::string& name, const std::string& parent) {
    checkName(name);
    relocate(id, name, parent);
}

}  // namespace tarrow
