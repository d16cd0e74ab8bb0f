#pragma once
// The installed logging stack, shared by installation and event output.

#include "logging/filter.hpp"
#include "logging/log_shares.hpp"
#include "logging/shared_cell.hpp"
#include "logging/sink.hpp"

#include <memory>

namespace vz::log::detail {

struct Stack {
    Stack(Filter initial, std::shared_ptr<Sink> out, bool use_colour, ShareRate share)
        : sink(std::move(out)), colour(use_colour),
          filter(std::make_shared<const Filter>(std::move(initial))), shares(share) {}

    const std::shared_ptr<Sink> sink;
    const bool colour;
    SharedCell<const Filter> filter;
    LogShares shares;
};

// The installed stack; null while none is.
std::shared_ptr<Stack> installed_stack() noexcept;

}  // namespace vz::log::detail
