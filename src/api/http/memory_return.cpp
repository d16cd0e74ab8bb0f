#include "api/http/memory_return.hpp"

#include <malloc.h>

namespace vz::api::http {

void MemoryReturn::returned(std::size_t amount, std::size_t still_held) noexcept {
    const std::size_t since = since_last_ += amount;
    if (since < large_share_ || still_held >= since) return;
    // Of several threads that see it at once, the one that takes the count gives back.
    if (since_last_.exchange(0) < large_share_) return;
    give_back_();
}

void MemoryReturn::trim_heap() noexcept { ::malloc_trim(0); }

}  // namespace vz::api::http
