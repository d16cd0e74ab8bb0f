#pragma once
// Awaited work done for someone other than whom the task works for: a user's
// request that one of the daemon's tasks carries out, or a line of the
// daemon's own in the middle of a user's work.

#include "runtime/select.hpp"

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vz::rt {

// Awaits `work` run as a part of the calling task that works for `peer`
// (none: root's or the daemon's work): what it logs, records as telemetry
// and starts counts as theirs. It starts with the caller's current spans and
// returns `work`'s value or rethrows its failure; cancelling the caller
// cancels it, and it has ended before work_for returns.
//
// The part may end after the caller's frame is gone (a dropped task's frames
// go one part at a time): `work` owns what it uses, as a spawned task's body
// does, or is given its `owner` below.
template <class T>
boost::asio::awaitable<T> work_for(std::optional<uid_t> peer, boost::asio::awaitable<T> work) {
    using Group = detail::BranchGroup<detail::OneOf<T>, 1>;
    auto group = std::make_shared<Group>(true);
    auto ex = co_await boost::asio::this_coro::executor;
    detail::CancelBranchesOnExit<Group> cancel_on_exit{group};
    detail::launch(group, 0, std::index_sequence_for<T>{}, [&ex, peer] { return part_executor_for(ex, peer); }, work);
    co_await group->settle();
    auto done = group->results.take(group->errors[*group->first]);
    if constexpr (!std::is_void_v<T>) co_return std::move(done.template get<0>());
}

namespace detail {

// Awaits `work` while holding `owner`, which outlives every frame of it.
template <class T>
boost::asio::awaitable<T> owning(std::shared_ptr<const void> owner, boost::asio::awaitable<T> work) {
    co_return co_await std::move(work);
}

}  // namespace detail

// work_for, for work (a member coroutine, say) that uses what `owner` keeps
// alive until the last of its frames is gone.
template <class T>
boost::asio::awaitable<T> work_for(std::optional<uid_t> peer, std::shared_ptr<const void> owner,
                                   boost::asio::awaitable<T> work) {
    return work_for(peer, detail::owning(std::move(owner), std::move(work)));
}

}  // namespace vz::rt
