#pragma once
// Installing the process-wide logging stack: one sink, the colour choice, a
// filter that can later be replaced whole through a reload handle, and the
// share of the log each unprivileged user's records may fill.

#include "logging/filter.hpp"
#include "logging/log_shares.hpp"
#include "logging/sink.hpp"

#include <memory>

namespace vz::log {

namespace detail {
struct Stack;
}

// Reads and replaces the filter of the stack it was taken from. Usable from
// any thread while others log.
class ReloadHandle {
public:
    // The filter in force; null once that stack is no longer installed.
    std::shared_ptr<const Filter> current() const;
    // Puts `filter` in force; false (and nothing changed) once that stack is no
    // longer installed.
    [[nodiscard]] bool reload(Filter filter) const;

private:
    friend class Installation;
    explicit ReloadHandle(std::weak_ptr<detail::Stack> stack) : stack_(std::move(stack)) {}
    std::weak_ptr<detail::Stack> stack_;
};

// The installed logging stack, for as long as this object lives. At most one
// exists at a time; the program keeps its one for the whole run.
class Installation {
public:
    // Throws vz::Error when another stack is installed.
    Installation(Filter filter, std::shared_ptr<Sink> sink, bool colour, ShareRate share = ShareRate{});
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    ReloadHandle reload_handle() const { return ReloadHandle(stack_); }

private:
    std::shared_ptr<detail::Stack> stack_;
};

}  // namespace vz::log
