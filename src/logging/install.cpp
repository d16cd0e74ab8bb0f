/*
 * Puts one logging stack in force for the whole process and swaps its filter while it runs.
 * Installing, reloading and uninstalling hold the same mutex, change the shared state first and
 * then publish the maximum level with a new generation. A reload handle holds its stack weakly and
 * compares it with the installed one, so it never changes a later stack.
 */
#include "logging/install.hpp"

#include "error/error.hpp"
#include "logging/dispatch.hpp"
#include "logging/stack.hpp"

#include <mutex>

namespace vz::log {
namespace detail {

std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(LevelFilter::off)};
std::atomic<std::uint64_t> g_generation{1};

namespace {

constinit SharedCell<Stack> g_stack;
// Serialises installing, uninstalling and reloading, so the published maximum
// level and generation always belong to the filter in force.
std::mutex g_change_mutex;

void publish(LevelFilter max_level) noexcept {
    g_max_level.store(static_cast<std::uint8_t>(max_level), std::memory_order_relaxed);
    // Comes last and with release order, so a thread that reads the new generation with acquire
    // order also sees the level and filter stored before it.
    g_generation.fetch_add(1, std::memory_order_release);
}

}  // namespace

std::shared_ptr<Stack> installed_stack() noexcept { return g_stack.load(); }

}  // namespace detail

std::shared_ptr<const Filter> ReloadHandle::current() const {
    auto stack = stack_.lock();
    if (!stack || detail::g_stack.load() != stack) return nullptr;
    return stack->filter.load();
}

bool ReloadHandle::reload(Filter filter) const {
    auto stack = stack_.lock();
    if (!stack) return false;
    std::lock_guard lock(detail::g_change_mutex);
    if (detail::g_stack.load() != stack) return false;
    // Read before the filter is moved from.
    LevelFilter max_level = filter.max_level();
    stack->filter.store(std::make_shared<const Filter>(std::move(filter)));
    detail::publish(max_level);
    return true;
}

Installation::Installation(Filter filter, std::shared_ptr<Sink> sink, bool colour, ShareRate share) {
    LevelFilter max_level = filter.max_level();
    auto stack = std::make_shared<detail::Stack>(std::move(filter), std::move(sink), colour, share);
    std::lock_guard lock(detail::g_change_mutex);
    // Throwing here ends the constructor, so the destructor never runs and the other stack stays
    // installed.
    if (detail::g_stack.load()) throw Error("a logging stack is already installed");
    detail::g_stack.store(stack);
    detail::publish(max_level);
    stack_ = std::move(stack);
}

Installation::~Installation() {
    std::lock_guard lock(detail::g_change_mutex);
    detail::g_stack.store(nullptr);
    detail::publish(LevelFilter::off);
}

}  // namespace vz::log
