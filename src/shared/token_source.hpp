#pragma once
// Asks the host application for an account's fresh access token and waits for
// it to appear in the account's token file. The token text is never logged.
#include <memory>
#include <string>

namespace tarrow {

class TokenSource {
public:
    // The process-wide source of the key, made on first use and kept for the
    // life of the process. Lock order: callers holding the runtime-table lock
    // may call this; it takes only the registry lock.
    static std::shared_ptr<TokenSource> forKey(const std::string& key);

    const std::string& key() const { return key_; }

    // Posts the renew-token notification, then polls the token file 40 times,
    // 250 ms apart on the process clock, for a token valid more than 60 s
    // (forced: one that also differs from the token there at the start). An
    // unforced renewal finally takes any unexpired token. Throws StorageFailure
    // (unauthorized, 401, "noFreshToken") when none comes, and
    // platform::Cancelled when the calling task is cancelled. Holds no lock,
    // so renewals of one account run side by side.
    std::string renew(bool force);

    explicit TokenSource(std::string key) : key_(std::move(key)) {}

private:
    const std::string key_;
};

}  // namespace tarrow
