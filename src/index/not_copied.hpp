#pragma once
// A member its owner's copies leave behind.

namespace tarrow {

// Holds a T that a copy of its owner must not take, since it points into
// the owner's own tables or belongs to a call running on it: a copy starts
// from T{}, and a copy assigned over it goes back to T{}. A move takes it
// along with the tables it points into. With kMoves false it belongs to
// the object instead: a move starts it from T{} too and no assignment
// changes it.
template <class T, bool kMoves = true>
struct NotCopied : T {
    NotCopied() = default;
    NotCopied(const NotCopied&) : T() {}
    NotCopied& operator=(const NotCopied&) {
        if constexpr (kMoves) static_cast<T&>(*this) = T();
        return *this;
    }
    // Without kMoves these drop out and a move is made as a copy.
    NotCopied(NotCopied&&) requires kMoves = default;
    NotCopied& operator=(NotCopied&&) requires kMoves = default;
};

}  // namespace tarrow
