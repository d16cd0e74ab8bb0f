#pragma once
// Gives the memory allocator's free pages back to the system once a large
// share of what the server's peers held has come back. The allocator keeps
// the pages a process freed for its next allocations; without this, what an
// attack made the daemon take would stay with it after the attackers left.

#include <atomic>
#include <cstddef>
#include <functional>

namespace vz::api::http {

// Thread-safe.
class MemoryReturn {
public:
    // What it takes to give the free pages back; the default asks the
    // allocator to.
    using GiveBack = std::function<void()>;

    explicit MemoryReturn(std::size_t large_share, GiveBack give_back = trim_heap)
        : large_share_(large_share), give_back_(std::move(give_back)) {}

    // `amount` came back and `still_held` is held after it. Gives the pages
    // back when at least a large share came back since the last time, and
    // more than is still held.
    void returned(std::size_t amount, std::size_t still_held) noexcept;

    static void trim_heap() noexcept;

private:
    const std::size_t large_share_;
    const GiveBack give_back_;
    std::atomic<std::size_t> since_last_{0};
};

}  // namespace vz::api::http
