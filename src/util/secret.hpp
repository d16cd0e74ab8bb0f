#pragma once
// A holder for secret text (tokens, passwords, netrc contents). Its memory is
// overwritten with zeros before it is released or replaced, it is never copied
// implicitly, and its debug form is a fixed marker. The content is reachable
// only through expose().

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace vz {

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void secure_wipe(void* data, std::size_t size) noexcept;

// Wipes the whole allocation of a string-like buffer (its capacity, not only its
// size) and leaves it empty.
template <class Buffer>
void wipe_buffer(Buffer& buffer) noexcept {
    buffer.resize(buffer.capacity());
    secure_wipe(buffer.data(), buffer.size() * sizeof(*buffer.data()));
    buffer.clear();
}

inline constexpr std::string_view redacted_marker = "[REDACTED]";

template <class T = std::string>
class Secret {
public:
    Secret() = default;
    // Takes over `value`; whatever the move leaves behind in it is wiped too.
    explicit Secret(T&& value) : value_(std::move(value)) { wipe_buffer(value); }
    Secret(Secret&& other) noexcept : value_(std::move(other.value_)) {
        wipe_buffer(other.value_);
    }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            wipe_buffer(value_);
            value_ = std::move(other.value_);
            wipe_buffer(other.value_);
        }
        return *this;
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe_buffer(value_); }

    // An explicit copy.
    Secret clone() const { return Secret(T(value_)); }

    const T& expose() const noexcept { return value_; }

    std::string debug() const { return std::string(redacted_marker); }

private:
    T value_;
};

using SecretString = Secret<std::string>;

}  // namespace vz
