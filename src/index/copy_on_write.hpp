#pragma once
// Values a save shares with the state instead of copying them under the
// index's lock: taking one costs a reference, and the state's first change
// after it copies the value, so the save reads it unchanged after the turn.
// Every owner lets go under whatever orders the state's changes.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace tarrow {

namespace copy_on_write {

// The value to change: a copy of its own first while another owner shares it.
template <class T>
T& own(std::shared_ptr<T>& value) {
    if (!value) value = std::make_shared<T>();
    else if (value.use_count() > 1) value = std::make_shared<T>(std::as_const(*value));
    return *value;
}

}  // namespace copy_on_write

// A map keyed by text, read as the map itself and changed through the
// members below.
template <class Map>
class SharedMap {
public:
    using key_type = typename Map::key_type;
    using mapped_type = typename Map::mapped_type;
    using value_type = typename Map::value_type;
    using const_iterator = typename Map::const_iterator;

    SharedMap() = default;
    SharedMap(Map map) : value_(std::make_shared<Map>(std::move(map))) {}
    SharedMap(std::initializer_list<value_type> init) : value_(std::make_shared<Map>(init)) {}

    const Map& operator*() const { return value_ ? *value_ : none(); }
    const Map* operator->() const { return &**this; }
    const_iterator begin() const { return (**this).begin(); }
    const_iterator end() const { return (**this).end(); }
    std::size_t size() const { return (**this).size(); }
    bool empty() const { return (**this).empty(); }
    std::size_t count(std::string_view k) const { return (**this).count(k); }
    bool contains(std::string_view k) const { return (**this).contains(k); }
    const_iterator find(std::string_view k) const { return (**this).find(k); }
    const mapped_type& at(std::string_view k) const {
        auto it = find(k);
        if (it == end()) throw std::out_of_range("no entry under this key");
        return it->second;
    }

    mapped_type& operator[](const key_type& k) { return copy_on_write::own(value_)[k]; }
    mapped_type& operator[](key_type&& k) { return copy_on_write::own(value_)[std::move(k)]; }
    template <class V>
    void insert_or_assign(key_type k, V&& v) {
        copy_on_write::own(value_).insert_or_assign(std::move(k), std::forward<V>(v));
    }
    // Copies nothing when the key is not there.
    std::size_t erase(std::string_view k) {
        if (!contains(k)) return 0;
        Map& map = copy_on_write::own(value_);
        map.erase(map.find(k));
        return 1;
    }

    // The map as it is now, for a reader after the turn.
    std::shared_ptr<const Map> share() const { return value_; }

    friend bool operator==(const SharedMap& a, const SharedMap& b) { return *a == *b; }

private:
    static const Map& none() {
        static const Map nothing;
        return nothing;
    }
    std::shared_ptr<Map> value_;  // null: empty
};

// An optional value, read as std::optional reads.
template <class T>
class SharedOptional {
public:
    SharedOptional() = default;
    SharedOptional(std::nullopt_t) {}
    SharedOptional(T value) : value_(std::make_shared<T>(std::move(value))) {}
    SharedOptional(std::optional<T> value) {
        if (value) value_ = std::make_shared<T>(std::move(*value));
    }
    operator std::optional<T>() const { return value_ ? std::optional<T>(*value_) : std::nullopt; }

    explicit operator bool() const { return value_ != nullptr; }
    bool has_value() const { return value_ != nullptr; }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_.get(); }

    void reset() { value_.reset(); }
    T& emplace() { return *(value_ = std::make_shared<T>()); }
    // The value to change, present from then on.
    T& write() { return copy_on_write::own(value_); }

    // The value as it is now (null when absent), for a reader after the turn.
    std::shared_ptr<const T> share() const { return value_; }

    friend bool operator==(const SharedOptional& a, const SharedOptional& b) {
        return a.value_ == b.value_ || (a.value_ && b.value_ && *a.value_ == *b.value_);
    }

private:
    std::shared_ptr<T> value_;
};

}  // namespace tarrow
