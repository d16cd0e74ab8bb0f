/*
 * Keeps the per-thread teardown count and the woken waiters held back while it is above zero.
 */
#include "runtime/wait_queue.hpp"

#include <vector>

namespace vz::rt::detail {

namespace {
thread_local int t_teardowns = 0;
thread_local std::vector<std::unique_ptr<Parked>> t_kept;
}  // namespace

Teardown::Teardown() noexcept { ++t_teardowns; }
Teardown::~Teardown() {
    destroy_kept();
    --t_teardowns;
}
bool Teardown::active() noexcept { return t_teardowns > 0; }
void Teardown::keep(std::unique_ptr<Parked> woken) { t_kept.push_back(std::move(woken)); }
void Teardown::destroy_kept() noexcept {
    while (!t_kept.empty()) {
        // Emptied before destroying: a dying waiter's coroutine may call keep(), and the loop then
        // collects what it added.
        auto kept = std::move(t_kept);
        t_kept.clear();
        kept.clear();
    }
}

}  // namespace vz::rt::detail
