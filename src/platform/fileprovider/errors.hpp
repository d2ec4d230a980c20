#pragma once
// Errors and container identifiers of the File Provider framework stand-in.
#include <exception>
#include <string>
#include <utility>

namespace tarrow::platform::fileprovider {

inline constexpr const char* kFileProviderErrorDomain = "NSFileProviderErrorDomain";
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";

// Codes of the File Provider error domain.
enum ErrorCode : long {
    notAuthenticated = -1000,
    filenameCollision = -1001,
    syncAnchorExpired = -1002,
    insufficientQuota = -1003,
    serverUnreachable = -1004,
    noSuchItem = -1005,
    providerNotFound = -2001,
    cannotSynchronize = -2005,
};

// Codes of the Cocoa error domain.
enum CocoaErrorCode : long {
    fileNoSuchFile = 4,
    fileWriteUnknown = 512,
    fileWriteNoPermission = 513,
    userCancelled = 3072,
    featureUnsupported = 3328,
};

// An error as the system receives it: a domain and a code, no user information.
class Error : public std::exception {
public:
    Error(std::string domain, long code) : domain_(std::move(domain)), code_(code) {
        description_ = domain_ + " error " + std::to_string(code_);
        if (const char* name = knownName()) description_ += std::string(" (") + name + ")";
    }
    // A File Provider error of the given code.
    explicit Error(ErrorCode code) : Error(kFileProviderErrorDomain, code) {}
    static Error cocoa(long code) { return Error(kCocoaErrorDomain, code); }

    const std::string& domain() const { return domain_; }
    long code() const { return code_; }
    bool isFileProvider() const { return domain_ == kFileProviderErrorDomain; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const Error& o) const { return domain_ == o.domain_ && code_ == o.code_; }

private:
    const char* knownName() const {
        if (domain_ == kCocoaErrorDomain) {
            switch (code_) {
                case fileNoSuchFile: return "no such file";
                case fileWriteUnknown: return "could not write";
                case fileWriteNoPermission: return "no permission to write";
                case userCancelled: return "cancelled";
                case featureUnsupported: return "feature unsupported";
                default: return nullptr;
            }
        }
        if (domain_ != kFileProviderErrorDomain) return nullptr;
        switch (code_) {
            case notAuthenticated: return "not authenticated";
            case filenameCollision: return "filename collision";
            case syncAnchorExpired: return "sync anchor expired";
            case insufficientQuota: return "insufficient quota";
            case serverUnreachable: return "server unreachable";
            case noSuchItem: return "no such item";
            case providerNotFound: return "provider not found";
            case cannotSynchronize: return "cannot synchronize";
            default: return nullptr;
        }
    }

    std::string domain_;
    long code_;
    std::string description_;
};

// Identifiers the system gives its own containers (raw values as the system spells them).
inline constexpr const char* kRootContainerItemIdentifier = "NSFileProviderRootContainerItemIdentifier";
inline constexpr const char* kTrashContainerItemIdentifier = "NSFileProviderTrashContainerItemIdentifier";
inline constexpr const char* kWorkingSetContainerItemIdentifier = "NSFileProviderWorkingSetContainerItemIdentifier";

}  // namespace tarrow::platform::fileprovider
