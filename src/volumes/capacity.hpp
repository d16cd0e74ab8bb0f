#pragma once
// The free space of one volume.

#include "error/error.hpp"

#include <cstdint>
#include <string>

namespace vz::volumes {

// Refusal of a capacity whose available bytes exceed its total.
class CapacityError : public TypedError<CapacityError> {
public:
    CapacityError() : TypedError("Available bytes cannot be larger than the total bytes") {}
};

class Capacity {
public:
    // Throws CapacityError when available_bytes > total_bytes.
    static Capacity try_from(std::uint64_t available_bytes, std::uint64_t total_bytes);

    std::uint64_t available_bytes() const noexcept { return available_bytes_; }
    std::uint64_t total_bytes() const noexcept { return total_bytes_; }

    // Free share in whole percent, truncated; 0 for an empty volume.
    std::uint8_t percent_free() const;

    // "Capacity { available_bytes: 1, total_bytes: 2 }"
    std::string debug() const;

    friend bool operator==(const Capacity&, const Capacity&) = default;

private:
    Capacity(std::uint64_t available, std::uint64_t total) : available_bytes_(available), total_bytes_(total) {}
    std::uint64_t available_bytes_;
    std::uint64_t total_bytes_;
};

}  // namespace vz::volumes
