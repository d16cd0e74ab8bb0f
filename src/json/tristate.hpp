#pragma once
// A member that keeps apart "key absent", "value null" and "value given".
// (std::optional<T> as a record member means "absent or null".)

#include <cassert>
#include <optional>
#include <utility>

namespace vz::json {

template <class T>
class Tristate {
public:
    Tristate() = default;  // absent
    static Tristate absent() { return Tristate{}; }
    static Tristate null() {
        Tristate t;
        t.present_ = true;
        return t;
    }
    static Tristate given(T value) {
        Tristate t;
        t.present_ = true;
        t.value_ = std::move(value);
        return t;
    }

    bool is_absent() const noexcept { return !present_; }
    bool is_null() const noexcept { return present_ && !value_; }
    bool has_value() const noexcept { return value_.has_value(); }

    const T& value() const& { return value_.value(); }
    T& value() & { return value_.value(); }
    T&& value() && { return std::move(value_).value(); }
    const T& operator*() const& { return *value_; }
    const T* operator->() const { return &*value_; }
    // The value when given, otherwise nothing (null and absent alike).
    const std::optional<T>& as_optional() const noexcept { return value_; }

    friend bool operator==(const Tristate&, const Tristate&) = default;

private:
    bool present_ = false;
    std::optional<T> value_;
};

}  // namespace vz::json
