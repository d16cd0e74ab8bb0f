#pragma once
// Waiting on several awaitables at once, from one task.
//
// select_biased and select_fair run every branch as a child of the calling
// task (on its executor, so they never run in parallel with each other) and
// end with the first branch to complete: the others are cancelled through
// Asio's per-operation cancellation and have finished, their frames destroyed,
// before the select returns. select_biased starts the branches in the order
// given, so among branches ready at once the earliest wins; select_fair starts
// them from a random position. join runs both of its branches to completion.
//
// A branch that completes by throwing wins like any other: the select
// rethrows it. Cancelling the select cancels every branch. Each branch has its
// own stack of entered spans, which starts with the caller's current spans.

#include "runtime/cancellation.hpp"
#include "runtime/task_executor.hpp"
#include "runtime/wait_queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace vz::rt {

template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Which branch of a select won, with its value.
template <class... Ts>
class Selected {
public:
    using Variant = std::variant<ValueOf<Ts>...>;
    explicit Selected(std::shared_ptr<Variant> value) : value_(std::move(value)) {}

    std::size_t index() const noexcept { return value_->index(); }
    template <std::size_t I>
    auto& get() {
        return std::get<I>(*value_);
    }
    Variant& variant() noexcept { return *value_; }

private:
    std::shared_ptr<Variant> value_;
};

namespace detail {

// Start order for a fair select.
std::size_t random_start(std::size_t branches);

template <class Result, std::size_t N>
struct BranchGroup {
    explicit BranchGroup(bool first_wins) : first_wins(first_wins) {}

    // Everything but the completion count is used on the caller's executor only.
    const bool first_wins;
    std::array<boost::asio::cancellation_signal, N> signals;
    std::array<bool, N> running{};  // started and not yet ended
    bool stopping = false;          // branches not started yet never run
    std::optional<std::size_t> first;  // the branch that ended first
    std::array<std::exception_ptr, N> errors;
    Result results;

    std::mutex mutex;
    WaitQueue done_wait;
    std::size_t pending = N;
    bool abandoned = false;  // a branch was destroyed without ending

    void cancel_running() {
        stopping = true;
        for (std::size_t i = 0; i < N; ++i)
            if (running[i]) signals[i].emit(boost::asio::cancellation_type::terminal);
    }

    template <std::size_t I, class V>
    void finished(V&& value) {
        running[I] = false;
        if (!first_wins) {
            results.template emplace_value<I>(std::forward<V>(value));
        } else if (!first) {
            // The losers are cancelled before the value is stored: a value
            // that fails to move fails the select, and they must not run on.
            first = I;
            cancel_running();
            results.template emplace_value<I>(std::forward<V>(value));
        }
    }

    void failed(std::size_t i, std::exception_ptr error) {
        running[i] = false;
        errors[i] = error;
        if (first_wins && !first) {
            first = i;
            cancel_running();
        }
    }

    // A branch has ended, or was destroyed without ending (`destroyed`: the
    // runtime's end or its task's drop took its pending wait). Both count, so
    // that the selecting frame, parked in this group's own queue, is woken or
    // destroyed with its wake-up rather than left there for good, holding
    // the group that holds it.
    void completed(bool destroyed) {
        std::lock_guard lock(mutex);
        abandoned = abandoned || destroyed;
        if (--pending == 0) done_wait.notify_all();
    }

    // Waits until every branch has ended; false when one was destroyed instead.
    boost::asio::awaitable<bool> wait_all() {
        co_return co_await wait_for(mutex, done_wait, [this]() -> std::optional<bool> {
            if (pending == 0) return !abandoned;
            return std::nullopt;
        });
    }

    // Waits until every branch has ended; when the caller is cancelled, every
    // branch is cancelled and awaited first, then the cancellation rethrown.
    // That second wait ignores any further cancellation: the branches have
    // been told already, and the select must not return before they end.
    // A branch destroyed instead of ending ends the select as cancelled too:
    // its task is going, and there is no outcome to give.
    boost::asio::awaitable<void> settle() {
        bool cancelled = false;
        bool whole = false;
        try {
            whole = co_await wait_all();
        } catch (...) {
            if (!is_cancellation(std::current_exception())) throw;
            cancelled = true;
        }
        if (cancelled) {
            co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
            cancel_running();
            co_await wait_all();
            // The state belongs to the caller's whole task: it takes
            // cancellation again.
            co_await boost::asio::this_coro::reset_cancellation_state();
        }
        if (cancelled || !whole) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
};

// Cancels the branches still running when the selecting frame is destroyed
// without having settled them (its task was dropped).
template <class Group>
struct CancelBranchesOnExit {
    std::shared_ptr<Group> group;
    ~CancelBranchesOnExit() {
        RunWhileDropped cancelling;
        group->cancel_running();
    }
};

template <std::size_t I, class T, class Group>
boost::asio::awaitable<void> run_branch(boost::asio::awaitable<T> branch, std::shared_ptr<Group> group) {
    // A branch of a dropped task may be destroyed before the selecting frame.
    // Its pending wait is gone with it (the timer or socket it waited on was
    // in its frame), so nothing may be cancelled in it any more.
    struct Gone {
        Group& group;
        ~Gone() { group.running[I] = false; }
    } gone{*group};
    // Cancelling a coroutine that has not started would throw out of
    // co_spawn's entry point, so a branch is cancelled only once it runs.
    if (group->stopping) co_return;
    group->running[I] = true;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(branch);
            group->template finished<I>(std::monostate{});
        } else {
            group->template finished<I>(co_await std::move(branch));
        }
    } catch (...) {
        group->failed(I, std::current_exception());
    }
}

template <class... Ts>
struct OneOf {
    std::shared_ptr<std::variant<ValueOf<Ts>...>> value;
    // The winner's value, or its exception rethrown.
    Selected<Ts...> take(const std::exception_ptr& error) {
        if (error) std::rethrow_exception(error);
        return Selected<Ts...>(std::move(value));
    }
    template <std::size_t I, class V>
    void emplace_value(V&& v) {
        value = std::make_shared<std::variant<ValueOf<Ts>...>>(std::in_place_index<I>, std::forward<V>(v));
    }
};

template <class... Ts>
struct AllOf {
    std::tuple<std::optional<ValueOf<Ts>>...> values;
    template <std::size_t I, class V>
    void emplace_value(V&& v) {
        std::get<I>(values).emplace(std::forward<V>(v));
    }
};

// The completion handler of one branch. It has no executor of its own, so
// co_spawn forwards the group's cancellation to the branch at once: a branch
// that resumes after another has won sees itself cancelled, and a value it
// has not taken yet (a signal, a channel item) stays for the next wait.
// (Bound with bind_cancellation_slot, co_spawn would post the cancellation to
// the branch's executor, behind a resumption that may already be queued.)
// Destroyed without having been called, it tells the group so. An exception
// that escaped the branch is the branch's failure.
template <class Group>
class BranchCompletion {
public:
    using cancellation_slot_type = boost::asio::cancellation_slot;
    BranchCompletion(std::size_t index, cancellation_slot_type slot, std::shared_ptr<Group> group)
        : index_(index), slot_(slot), group_(std::move(group)) {}
    BranchCompletion(BranchCompletion&&) noexcept = default;
    BranchCompletion& operator=(BranchCompletion&&) = delete;
    ~BranchCompletion() {
        if (group_) group_->completed(true);
    }
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }
    void operator()(const std::exception_ptr& error) {
        auto group = std::exchange(group_, nullptr);
        if (error) group->failed(index_, error);
        group->completed(false);
    }

private:
    std::size_t index_;
    cancellation_slot_type slot_;
    std::shared_ptr<Group> group_;
};

// Starts each branch as a part of the calling task, on the executor
// `make_part()` gives it.
template <class Group, class MakePart, class... Ts, std::size_t... Is>
void launch(const std::shared_ptr<Group>& group, std::size_t start, std::index_sequence<Is...>,
            const MakePart& make_part, boost::asio::awaitable<Ts>&... branches) {
    constexpr std::size_t n = sizeof...(Ts);
    std::array<std::function<void()>, n> starters{[&] {
        if (group->first_wins && group->first) {
            // Decided while starting the earlier branches: this one never runs.
            group->completed(false);
            return;
        }
        boost::asio::co_spawn(make_part(), run_branch<Is>(std::move(branches), group),
                              BranchCompletion<Group>(Is, group->signals[Is].slot(), group));
    }...};
    for (std::size_t k = 0; k < n; ++k) starters[(start + k) % n]();
}

template <class... Ts>
boost::asio::awaitable<Selected<Ts...>> select_from(std::size_t start, boost::asio::awaitable<Ts>... branches) {
    static_assert(sizeof...(Ts) > 0);
    using Group = BranchGroup<OneOf<Ts...>, sizeof...(Ts)>;
    auto group = std::make_shared<Group>(true);
    auto ex = co_await boost::asio::this_coro::executor;
    CancelBranchesOnExit<Group> cancel_on_exit{group};
    launch(group, start, std::index_sequence_for<Ts...>{}, [&ex] { return part_executor(ex); }, branches...);
    co_await group->settle();
    co_return group->results.take(group->errors[*group->first]);
}

}  // namespace detail

// The first branch to complete, branches earlier in the list winning ties.
template <class... Ts>
boost::asio::awaitable<Selected<Ts...>> select_biased(boost::asio::awaitable<Ts>... branches) {
    return detail::select_from<Ts...>(0, std::move(branches)...);
}

// The first branch to complete, ties going to a random branch.
template <class... Ts>
boost::asio::awaitable<Selected<Ts...>> select_fair(boost::asio::awaitable<Ts>... branches) {
    return detail::select_from<Ts...>(detail::random_start(sizeof...(Ts)), std::move(branches)...);
}

// Runs both branches to completion, interleaved on the calling task, and
// returns both values; when either throws, the first exception (in branch
// order) is rethrown after both have ended.
template <class A, class B>
boost::asio::awaitable<std::tuple<ValueOf<A>, ValueOf<B>>> join(boost::asio::awaitable<A> a,
                                                                 boost::asio::awaitable<B> b) {
    using Group = detail::BranchGroup<detail::AllOf<A, B>, 2>;
    auto group = std::make_shared<Group>(false);
    auto ex = co_await boost::asio::this_coro::executor;
    detail::CancelBranchesOnExit<Group> cancel_on_exit{group};
    detail::launch(group, 0, std::index_sequence_for<A, B>{}, [&ex] { return part_executor(ex); }, a, b);
    co_await group->settle();
    for (const auto& error : group->errors)
        if (error) std::rethrow_exception(error);
    auto& [ra, rb] = group->results.values;
    co_return std::tuple<ValueOf<A>, ValueOf<B>>(std::move(*ra), std::move(*rb));
}

}  // namespace vz::rt
