#pragma once
// An immutable string whose copies share one buffer: eight bytes in a record
// instead of a std::string's 32 plus its own heap block. The index's records
// repeat the same texts many times over (an entry's id is its item's key, its
// parent the parent's id, its name and revision the item's), and a copy costs
// a count, not an allocation. Counts are atomic: a save encodes records on
// its own thread while the index copies and drops them.
#include <atomic>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "index/text_pool.hpp"

namespace tarrow {

class SharedString {
public:
    SharedString() noexcept = default;
    SharedString(std::string_view s) : block_(make(s)) {}
    SharedString(const std::string& s) : SharedString(std::string_view(s)) {}
    SharedString(const char* s) : SharedString(std::string_view(s)) {}
    SharedString(const SharedString& o) noexcept : block_(o.block_) {
        if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    SharedString(SharedString&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
    SharedString& operator=(const SharedString& o) noexcept {
        SharedString(o).swap(*this);
        return *this;
    }
    SharedString& operator=(SharedString&& o) noexcept {
        SharedString(std::move(o)).swap(*this);
        return *this;
    }
    SharedString& operator=(std::string_view s) { return *this = SharedString(s); }
    SharedString& operator=(const std::string& s) { return *this = SharedString(s); }
    SharedString& operator=(const char* s) { return *this = SharedString(s); }
    ~SharedString() { release(); }

    void swap(SharedString& o) noexcept { std::swap(block_, o.block_); }

    std::string_view view() const noexcept {
        return block_ ? std::string_view(block_->data(), block_->size) : std::string_view();
    }
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }
    // For callers that keep a field as a std::string. A copy each time: the
    // index's own code passes views or SharedStrings.
    operator std::string() const { return str(); }

    const char* data() const noexcept { return block_ ? block_->data() : ""; }
    std::size_t size() const noexcept { return block_ ? block_->size : 0; }
    bool empty() const noexcept { return size() == 0; }
    // Whether both share one buffer (then they are equal without a look at the bytes).
    bool sameBuffer(const SharedString& o) const noexcept { return block_ == o.block_; }

    friend bool operator==(const SharedString& a, const SharedString& b) noexcept {
        return a.block_ == b.block_ || a.view() == b.view();
    }
    friend bool operator==(const SharedString& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedString& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedString& a, const char* b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const SharedString& a, const SharedString& b) noexcept {
        return a.view() <=> b.view();
    }
    friend std::strong_ordering operator<=>(const SharedString& a, std::string_view b) noexcept {
        return a.view() <=> b;
    }
    friend std::strong_ordering operator<=>(const SharedString& a, const std::string& b) noexcept {
        return a.view() <=> std::string_view(b);
    }
    friend std::strong_ordering operator<=>(const SharedString& a, const char* b) noexcept {
        return a.view() <=> std::string_view(b);
    }
    friend std::string operator+(const SharedString& a, std::string_view b) {
        std::string out(a.view());
        out += b;
        return out;
    }
    friend std::string operator+(std::string_view a, const SharedString& b) {
        std::string out(a);
        out += b.view();
        return out;
    }
    friend std::ostream& operator<<(std::ostream& out, const SharedString& s) { return out << s.view(); }

private:
    struct Block {
        std::atomic<std::uint32_t> refs;
        std::uint32_t size;
        char* data() noexcept { return reinterpret_cast<char*>(this + 1); }
    };
    static Block* make(std::string_view s) {
        if (s.empty()) return nullptr;
        if (s.size() > UINT32_MAX - sizeof(Block) - 1) throw std::length_error("text too long");
        void* raw = text_pool::allocate(sizeof(Block) + s.size() + 1);
        auto* b = new (raw) Block{{1}, static_cast<std::uint32_t>(s.size())};
        std::memcpy(b->data(), s.data(), s.size());
        b->data()[s.size()] = '\0';
        return b;
    }
    void release() noexcept {
        if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            const std::size_t bytes = sizeof(Block) + block_->size + 1;
            block_->~Block();
            text_pool::release(block_, bytes);
        }
        block_ = nullptr;
    }

    Block* block_ = nullptr;
};

}  // namespace tarrow

template <>
struct std::hash<tarrow::SharedString> {
    std::size_t operator()(const tarrow::SharedString& s) const noexcept {
        return std::hash<std::string_view>{}(s.view());
    }
};
