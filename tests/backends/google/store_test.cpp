// The Google store: failure kinds, item mapping and every contract operation.
#include <gtest/gtest.h>

#include "backends/google/google_fixture.hpp"
#include "backends/google/google_store.hpp"

namespace tarrow::testing {
namespace {

using Kind = StorageFailure::Kind;

TEST(GoogleStoreFailure, KindOfEveryRefusal) {
    struct Case {
        int status;
        std::optional<std::string> reason;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {401, std::nullopt, Kind::unauthorized},
        {401, "storageQuotaExceeded", Kind::unauthorized},
        {404, std::nullopt, Kind::notFound},
        {404, "notFound", Kind::notFound},
        {403, "insufficientPermissions", Kind::unauthorized},
        {403, "storageQuotaExceeded", Kind::quota},
        {403, "rateLimitExceeded", Kind::throttled},
        {403, "userRateLimitExceeded", Kind::throttled},
        {403, std::nullopt, Kind::other},
        {429, "gave up", Kind::throttled},
        {0, "uploadEndedEarly", Kind::unreachable},
        {0, std::nullopt, Kind::unreachable},
        {500, std::nullopt, Kind::unreachable},
        {503, "backendError", Kind::unreachable},
        {206, "shortRange", Kind::other},
        {400, std::nullopt, Kind::other},
        {410, std::nullopt, Kind::other},
    };
    for (const auto& c : cases) {
        auto f = GoogleStore::storageFailure(GoogleDriveAPI::Failure(c.status, c.reason));
        EXPECT_EQ(f, StorageFailure(c.kind, c.status, c.reason)) << c.status << " " << c.reason.value_or("-");
    }
}

}  // namespace
}  // namespace tarrow::testing
