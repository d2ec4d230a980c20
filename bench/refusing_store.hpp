/*
 * Gives a benchmark store a default for each operation that throws StorageFailure through one
 * shared helper. A derived store overrides the calls its benchmark expects, and any other call
 * surfaces as an exception instead of an empty result that could pass for real data. Only limits
 * answers normally, so asking for it does not count as an unexpected call.
 */
#pragma once
// The base of the benchmarks' stores.
#include "shared/storage_provider.hpp"

namespace tarrow::bench {

// Refuses every operation, so a benchmark sees when a path asks for more than
// it should; a store overrides what it serves.
class RefusingStore : public StorageProvider {
public:
    StorageLimits limits() const override { return {1 << 30, {}}; }
    RemoteItem item(const std::string&) override { refuse(); }
    std::string ensureRoot(const std::optional<std::string>&) override { refuse(); }
    std::vector<RemoteItem> children(const std::string&) override { refuse(); }
    std::string read(const std::string&, ByteRange) override { refuse(); }
    void download(const std::string&, const std::string&) override { refuse(); }
    RemoteItem makeFolder(const std::string&, const std::string&) override { refuse(); }
    RemoteItem upload(const std::string&, const std::string&, const std::optional<std::string>&,
                      const std::optional<std::string>&, std::optional<Date>, const UploadProgress&) override {
        refuse();
    }
    RemoteItem update(const std::string&, const std::optional<std::string>&, const std::optional<std::string>&,
                      const std::optional<std::string>&) override {
        refuse();
    }
    void bin(const std::string&) override { refuse(); }
    void unbin(const std::string&, const std::string&, const std::string&) override { refuse(); }
    std::optional<std::string> thumbnail(const std::string&, int) override { refuse(); }
    std::string latestCursor() override { refuse(); }
    FeedPage changes(const std::string&) override { refuse(); }

protected:
    // [[noreturn]] is what lets the overrides with a return type end in this call without a return
    // statement. Being protected, it is also open to derived stores that want to reject some
    // arguments of an operation they do serve.
    [[noreturn]] static void refuse() { throw StorageFailure(StorageFailure::Kind::other, 0, "notServed"); }
};

}  // namespace tarrow::bench
