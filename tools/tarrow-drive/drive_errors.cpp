#include "drive_errors.hpp"

#include <cstring>
#include <optional>

#include "platform/fileprovider/errors.hpp"
#include "shared/storage_failure.hpp"

namespace tarrow::drive {

namespace fp = platform::fileprovider;

namespace {

constexpr std::string_view kPaused = " waits: uploads paused (";

// The last failure the extension logged for a request of the system (not the
// change feed's, which runs beside it), as (kind, its text).
std::optional<std::pair<std::optional<StorageFailure::Kind>, std::string>> lastRequestFailure(
    const std::vector<platform::LogLine>& said) {
    static constexpr std::string_view kPrefixes[] = {"create failed: ", "modify failed: ", "fetch failed: ",
                                                     "part fetch failed: "};
    for (auto it = said.rbegin(); it != said.rend(); ++it) {
        if (it->level != platform::LogLevel::error) continue;
        for (auto prefix : kPrefixes) {
            if (it->message.rfind(prefix, 0) != 0) continue;
            std::string text = it->message.substr(prefix.size());
            return std::pair{kindFromName(text.substr(0, text.find(" (HTTP "))), text};
        }
    }
    return std::nullopt;
}

std::string accountList(const std::vector<std::string>& accounts, const FailureContext& context) {
    std::string out = accounts.size() == 1 ? "account " : "accounts ";
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        auto name = context.names.find(accounts[i]);
        out += (i == 0 ? "" : ", ") + (name == context.names.end() ? accounts[i] : name->second);
    }
    return out;
}

// The accounts a command's items are in, else those whose feed the service
// refused for want of a sign-in in this run.
std::vector<std::string> unsignedAccounts(const FailureContext& context) {
    if (!context.accounts.empty()) return context.accounts;
    static constexpr std::string_view kFeed = "change feed ";
    std::vector<std::string> out;
    for (const auto& line : context.said) {
        if (line.message.rfind(kFeed, 0) != 0) continue;
        auto colon = line.message.find(": unauthorized", kFeed.size());
        if (colon != std::string::npos) out.push_back(line.message.substr(kFeed.size(), colon - kFeed.size()));
    }
    return out;
}

// The account a failed creation was for, as its lines "create: no folder for
// it in ACCOUNT: ..." and "create: not made in ACCOUNT: ..." name it: a new
// item has no account until one takes it.
std::optional<std::string> creationAccount(const FailureContext& context) {
    static constexpr std::string_view kCreate = "create: ";
    static constexpr std::string_view kIn = " in ";
    for (auto it = context.said.rbegin(); it != context.said.rend(); ++it) {
        if (it->level != platform::LogLevel::error || it->message.rfind(kCreate, 0) != 0) continue;
        auto colon = it->message.find(": ", kCreate.size());
        if (colon == std::string::npos) continue;
        auto in = it->message.rfind(kIn, colon);
        if (in == std::string::npos || in < kCreate.size()) continue;
        return it->message.substr(in + kIn.size(), colon - in - kIn.size());
    }
    return std::nullopt;
}

// Why the extension answered "server unreachable": it also answers so for
// paused uploads and for what a service refused.
DriveError unreachable(const FailureContext& context) {
    for (const auto& line : context.said) {
        auto at = line.message.find(kPaused);
        if (at == std::string::npos) continue;
        std::string why = line.message.substr(at + kPaused.size());
        if (!why.empty() && why.back() == ')') why.pop_back();
        return {kFailed, "uploads are paused (\"uploads-paused.txt\" in the container: " + why + ")"};
    }
    auto accounts = context.accounts;
    if (auto created = accounts.empty() ? creationAccount(context) : std::nullopt) accounts.push_back(*created);
    const std::string whose = accounts.empty() ? "the service" : "the service of " + accountList(accounts, context);
    if (auto failure = lastRequestFailure(context.said)) {
        using K = StorageFailure::Kind;
        const auto kind = failure->first;
        if (kind == K::other || kind == K::conflict) return {kFailed, whose + " refused it: " + failure->second};
        if (kind == K::throttled) return {kOffline, whose + " is busy, try again later: " + failure->second};
    }
    return {kOffline, whose + " cannot be reached"};
}

// A deletion whose Recently Deleted record could not be written: the system
// hears only "could not write", the log says which file and why.
DriveError unrecorded(const FailureContext& context) {
    static constexpr std::string_view kRecord = "Recently Deleted record for ";
    static constexpr std::string_view kWhy = " not written (";
    for (auto it = context.said.rbegin(); it != context.said.rend(); ++it) {
        if (it->message.rfind(kRecord, 0) != 0) continue;
        auto at = it->message.find(kWhy);
        auto end = it->message.rfind(')');
        if (at == std::string::npos || end == std::string::npos || end < at) continue;
        return {kFailed, "nothing deleted: its Recently Deleted record could not be written to "
                         "\"deleted.json\" in the container: " +
                             it->message.substr(at + kWhy.size(), end - at - kWhy.size())};
    }
    return {kFailed, "nothing deleted: its Recently Deleted record could not be written to \"deleted.json\" in the "
                     "container"};
}

DriveError fromPlatform(const fp::Error& e, const FailureContext& context) {
    if (e.isFileProvider()) {
        switch (e.code()) {
            case fp::noSuchItem: return {kNotFound, "no such item"};
            case fp::notAuthenticated:
            {
                auto accounts = unsignedAccounts(context);
                if (accounts.empty()) return {kNoAccount, "its account is not signed in"};
                return {kNoAccount, accountList(accounts, context) + (accounts.size() == 1 ? " is" : " are") +
                                        " not signed in (no fresh token in the container's \"tokens\" folder)"};
            }
            case fp::serverUnreachable: return unreachable(context);
            case fp::insufficientQuota: return {kFailed, "no account has room for it"};
            case fp::filenameCollision: return {kFailed, "an item of that name is there already"};
            case fp::cannotSynchronize: return {kFailed, "the account refused it"};
            default: break;
        }
    }
    if (e.domain() == fp::kURLErrorDomain) return {kOffline, "the service cannot be reached"};
    // The extension's own files on this computer (its temporary copies under $TMPDIR).
    if (e.domain() == "NSPOSIXErrorDomain") {
        auto failure = lastRequestFailure(context.said);
        return {kFailed, failure ? failure->second : std::string("a local file failed: ") + std::strerror(int(e.code()))};
    }
    if (e.domain() == fp::kCocoaErrorDomain && e.code() == fp::fileWriteUnknown) return unrecorded(context);
    if (e.domain() == fp::kCocoaErrorDomain && e.code() == fp::featureUnsupported)
        return {kFailed, "the extension does not do that yet"};
    if (e.domain() == "TarrowDrive.StorageFailure" && e.code() >= 0 &&
        e.code() <= static_cast<long>(StorageFailure::Kind::other)) {
        auto kind = static_cast<StorageFailure::Kind>(e.code());
        const int exit = kind == StorageFailure::Kind::notFound       ? kNotFound
                         : kind == StorageFailure::Kind::unauthorized ? kNoAccount
                         : kind == StorageFailure::Kind::unreachable  ? kOffline
                                                                      : kFailed;
        return {exit, "the service answered " + std::string(kindName(kind))};
    }
    return {kFailed, e.what()};
}

}  // namespace

DriveError explain(std::exception_ptr error, const FailureContext& context) {
    try {
        std::rethrow_exception(error);
    } catch (const DriveError& e) {
        return e;
    } catch (const fp::Error& e) {
        return fromPlatform(e, context);
    } catch (const std::exception& e) {
        return {kFailed, e.what()};
    } catch (...) {
        return {kFailed, "unknown failure"};
    }
}

}  // namespace tarrow::drive
