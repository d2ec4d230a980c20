#pragma once
// One account's piece cache: 4 MiB pieces of remote files read through the
// account's store. For now it only holds the store and its limit; the reads
// come with the reading code.
#include <cstdint>
#include <memory>
#include <utility>

#include "shared/storage_provider.hpp"

namespace tarrow {

class PieceReader {
public:
    static constexpr std::int64_t kDefaultLimit = 402653184;  // 384 MiB

    explicit PieceReader(std::shared_ptr<StorageProvider> store, std::int64_t limit = kDefaultLimit)
        : store_(std::move(store)), limit_(limit) {}

    const std::shared_ptr<StorageProvider>& store() const { return store_; }
    std::int64_t limit() const { return limit_; }

private:
    std::shared_ptr<StorageProvider> store_;
    std::int64_t limit_;
};

}  // namespace tarrow
