#pragma once
// What a call is expected to throw, for the assertions of a test.
#include <gtest/gtest.h>

#include <utility>

#include "shared/storage_failure.hpp"

namespace tarrow::testing {

// Runs `fn` and returns the E it throws; without one the test fails and
// `none` stands in.
template <class E, class F>
E thrownBy(F&& fn, E none) {
    try {
        std::forward<F>(fn)();
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "nothing of the expected type was thrown";
    return none;
}

// The StorageFailure `fn` throws.
template <class F>
StorageFailure failureOf(F&& fn) {
    return thrownBy(std::forward<F>(fn), StorageFailure(StorageFailure::Kind::other, -1, "none"));
}

}  // namespace tarrow::testing
