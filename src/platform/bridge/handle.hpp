#pragma once
// The daemon's side of the platform module's C interface: a handle owns one
// reference of an object (retained when made, released when dropped), text
// goes in as BridgeString arguments and comes out as copies.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bridge/c_interface.hpp"

namespace vz::platform::bridge {

template <class T>
class Handle {
public:
    // Retains `object` (a result the caller does not own).
    explicit Handle(T* object) : object_(object) { bridge_retain(header()); }
    Handle(Handle&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Handle() {
        if (object_) bridge_release(header());
    }

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }

private:
    BridgeObject* header() const noexcept { return reinterpret_cast<BridgeObject*>(object_); }
    T* object_;
};

// Calls `function` inside an autorelease pool and keeps its result.
template <class F>
auto call(F&& function) {
    AutoreleasePool pool;
    auto* result = std::forward<F>(function)();
    return Handle<std::remove_pointer_t<decltype(result)>>(result);
}

// A text argument: one owned BridgeString for the duration of a call.
inline Handle<BridgeString> text_argument(std::string_view text) {
    return call([&] { return bridge_text_from_bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                    static_cast<std::int64_t>(text.size())); });
}

// Calls a function of three text arguments: each is an owned BridgeString for
// the call, and the result is retained before they are released (last made
// first).
template <class R>
Handle<R> call_with_texts(R* (*function)(BridgeString*, BridgeString*, BridgeString*), std::string_view first,
                          std::string_view second, std::string_view third) {
    auto first_text = text_argument(first);
    auto second_text = text_argument(second);
    auto third_text = text_argument(third);
    return call([&] { return function(first_text.get(), second_text.get(), third_text.get()); });
}

// A copy of the string's bytes; empty for a null string.
inline std::string read_text(const BridgeString* string) {
    if (!string || string->length == 0) return {};
    return std::string(static_cast<const char*>(string->pointer), static_cast<std::size_t>(string->length));
}

// The references of an object list, read in place (valid while it is held).
template <class T>
std::span<T* const> read_objects(const BridgeObjectArray* array) {
    return {static_cast<T* const*>(array->pointer), static_cast<std::size_t>(array->length)};
}

}  // namespace vz::platform::bridge
