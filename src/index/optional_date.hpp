#pragma once
// A date or none in eight bytes, where std::optional<Date> takes sixteen: a
// million items and entries hold four each. None is kept as NaN, which no
// date is (the file and the services give finite numbers or none).
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "platform/clock.hpp"

namespace tarrow {

class OptionalDate {
public:
    using Date = platform::Date;

    constexpr OptionalDate() noexcept = default;
    constexpr OptionalDate(std::nullopt_t) noexcept {}
    OptionalDate(Date d) noexcept : value_(d) {}
    OptionalDate(const std::optional<Date>& d) noexcept : value_(d ? *d : kNone) {}

    bool has_value() const noexcept { return !std::isnan(value_); }
    explicit operator bool() const noexcept { return has_value(); }
    Date operator*() const noexcept { return value_; }
    Date value() const {
        if (!has_value()) throw std::bad_optional_access();
        return value_;
    }
    Date value_or(Date other) const noexcept { return has_value() ? value_ : other; }
    void reset() noexcept { value_ = kNone; }
    // A date to be written in place (as std::optional's).
    Date& emplace() noexcept {
        value_ = 0;
        return value_;
    }
    operator std::optional<Date>() const noexcept {
        return has_value() ? std::optional<Date>(value_) : std::nullopt;
    }

    friend bool operator==(const OptionalDate& a, const OptionalDate& b) noexcept {
        return a.has_value() == b.has_value() && (!a.has_value() || a.value_ == b.value_);
    }
    friend bool operator==(const OptionalDate& a, const std::optional<Date>& b) noexcept {
        return a == OptionalDate(b);
    }
    friend bool operator==(const OptionalDate& a, std::nullopt_t) noexcept { return !a.has_value(); }
    friend bool operator==(const OptionalDate& a, Date b) noexcept { return a.has_value() && a.value_ == b; }
    friend std::ostream& operator<<(std::ostream& out, const OptionalDate& d) {
        if (!d) return out << "(none)";
        return out << *d;
    }

private:
    static constexpr Date kNone = std::numeric_limits<Date>::quiet_NaN();
    Date value_ = kNone;
};

}  // namespace tarrow
