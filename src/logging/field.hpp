#pragma once
// Structured fields of events and spans. A FieldRef only refers to its value;
// the value is rendered as text when (and only when) the event or span is
// enabled, so build FieldRefs in the logging call itself and never keep them.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <concepts>
#include <string_view>

namespace vz::log {

class FieldRef {
public:
    using Render = void (*)(fmt::memory_buffer& out, const void* value);

    FieldRef(std::string_view name, const void* value, Render render) noexcept
        : name_(name), value_(value), render_(render) {}

    std::string_view name() const noexcept { return name_; }
    void render_value(fmt::memory_buffer& out) const { render_(out, value_); }

private:
    std::string_view name_;
    const void* value_;
    Render render_;
};

// A field shown in its display form (fmt's "{}").
template <class T>
FieldRef field(std::string_view name, const T& value) noexcept {
    return FieldRef(name, &value, [](fmt::memory_buffer& out, const void* v) {
        fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(v));
    });
}

// A field shown in its debug form: text in double quotes with escapes;
// sequences as "[…]" with their text elements quoted the same way.
template <class T>
FieldRef debug_field(std::string_view name, const T& value) noexcept {
    return FieldRef(name, &value, [](fmt::memory_buffer& out, const void* v) {
        const T& typed = *static_cast<const T*>(v);
        if constexpr (std::convertible_to<const T&, std::string_view>) {
            fmt::format_to(std::back_inserter(out), "{:?}", std::string_view(typed));
        } else {
            fmt::format_to(std::back_inserter(out), "{}", typed);
        }
    });
}

}  // namespace vz::log
