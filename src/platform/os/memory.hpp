#pragma once
// Giving the memory allocator's free pages back to the system. The allocator
// keeps the pages a process freed for its next allocations; without giving
// them back, what a burst made the process take (an attack on the API, a
// telemetry outage's backlog, an overlong log line) would stay with it long
// after the burst.

#include <atomic>
#include <cstddef>
#include <functional>

namespace vz::platform {

// Linux: glibc's malloc_trim(0), which also returns whole free pages inside
// the heap. macOS: malloc_zone_pressure_relief(NULL, 0) over every zone.
void return_free_memory() noexcept;

// Gives the free pages back once a large amount has been freed: each owner of
// memory that can grow large tells it what it freed. Thread-safe.
class MemoryReturn {
public:
    // What it takes to give the free pages back; the default asks the
    // allocator to.
    using GiveBack = std::function<void()>;

    explicit MemoryReturn(std::size_t large_share, GiveBack give_back = return_free_memory)
        : large_share_(large_share), give_back_(std::move(give_back)) {}

    // `amount` came back and `still_held` is held after it. Gives the pages
    // back when at least a large share came back since the last time, and
    // more than is still held.
    void returned(std::size_t amount, std::size_t still_held = 0) noexcept;

private:
    const std::size_t large_share_;
    const GiveBack give_back_;
    std::atomic<std::size_t> since_last_{0};
};

}  // namespace vz::platform
