#include "platform/os/memory.hpp"

#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

namespace vz::platform {

void return_free_memory() noexcept {
#if defined(__APPLE__)
    ::malloc_zone_pressure_relief(nullptr, 0);
#else
    ::malloc_trim(0);
#endif
}

void MemoryReturn::returned(std::size_t amount, std::size_t still_held) noexcept {
    const std::size_t since = since_last_ += amount;
    if (since < large_share_ || still_held >= since) return;
    // Of several threads that see it at once, the one that takes the count gives back.
    if (since_last_.exchange(0) < large_share_) return;
    give_back_();
}

}  // namespace vz::platform
