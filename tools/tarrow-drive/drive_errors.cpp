#include "drive_errors.hpp"

#include "platform/fileprovider/errors.hpp"
#include "shared/storage_failure.hpp"

namespace tarrow::drive {

namespace fp = platform::fileprovider;

namespace {

DriveError fromPlatform(const fp::Error& e) {
    if (e.isFileProvider()) {
        switch (e.code()) {
            case fp::noSuchItem: return {kNotFound, "no such item"};
            case fp::notAuthenticated: return {kNoAccount, "its account is not signed in"};
            case fp::serverUnreachable: return {kOffline, "the service cannot be reached"};
            case fp::insufficientQuota: return {kFailed, "no account has room for it"};
            case fp::filenameCollision: return {kFailed, "an item of that name is there already"};
            case fp::cannotSynchronize: return {kFailed, "the account refused it"};
            default: break;
        }
    }
    if (e.domain() == fp::kURLErrorDomain) return {kOffline, "the service cannot be reached"};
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

DriveError explain(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const DriveError& e) {
        return e;
    } catch (const fp::Error& e) {
        return fromPlatform(e);
    } catch (const std::exception& e) {
        return {kFailed, e.what()};
    } catch (...) {
        return {kFailed, "unknown failure"};
    }
}

}  // namespace tarrow::drive
