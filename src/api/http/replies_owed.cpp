#include "api/http/replies_owed.hpp"

#include "api/http/log_target.hpp"
#include "api/http/router.hpp"
#include "runtime/select.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <functional>
#include <list>

namespace vz::api::http {
namespace {

using namespace std::chrono_literals;

// Of the stop's bound, what is kept for writing the answers of the handlers
// cut off: a few bytes each, which a client that reads takes at once.
constexpr rt::Duration kWritingMargin = 500ms;
// How long into the stop the handlers of users other than root may still
// end by themselves: enough for the worker's file steps of a log-out.
constexpr rt::Duration kUsersGrace = 1s;

class SteadyClock final : public StopClock {
public:
    rt::Clock::time_point now() const override { return rt::Clock::now(); }
    boost::asio::awaitable<void> sleep_until(rt::Clock::time_point deadline) const override {
        return rt::sleep_until(deadline);
    }
};

}  // namespace

struct RepliesOwed::CutOffs {
    // A connection watching for a step of the stop: the wake-up posts the
    // cancellation of its timer to its executor, holding the timer weakly.
    struct Watcher {
        Step step;
        std::function<void()> wake;
    };

    std::mutex mutex;
    bool stopped = false;  // guarded by mutex
    bool users = false;    // guarded by mutex
    bool all = false;      // guarded by mutex
    std::list<Watcher> watchers;  // guarded by mutex

    bool made(Step step) const {
        switch (step) {
            case Step::stop: return stopped;
            case Step::users_cut_off: return all || users;
            case Step::all_cut_off: return all;
        }
        return false;
    }

    // The stop has begun, or cuts off the handlers of users other than
    // root, or all; wakes those watching for it.
    void make(Step step) {
        std::lock_guard lock(mutex);
        (step == Step::stop ? stopped : step == Step::users_cut_off ? users : all) = true;
        for (const auto& watcher : watchers)
            if (made(watcher.step)) watcher.wake();
    }
};

boost::asio::awaitable<void> RepliesOwed::reached(std::shared_ptr<CutOffs> cut_offs, Step step) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
    std::unique_lock lock(cut_offs->mutex);
    if (cut_offs->made(step)) co_return;
    const auto watcher = cut_offs->watchers.insert(
        cut_offs->watchers.end(), {step, [executor, weak = std::weak_ptr(timer)] {
            boost::asio::post(executor, [weak] {
                if (auto woken = weak.lock()) woken->cancel();
            });
        }});
    lock.unlock();
    struct Unwatch {
        CutOffs& cut_offs;
        std::list<CutOffs::Watcher>::iterator watcher;
        ~Unwatch() {
            std::lock_guard lock(cut_offs.mutex);
            cut_offs.watchers.erase(watcher);
        }
    } unwatch{*cut_offs, watcher};
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    lock.lock();
    const bool made = cut_offs->made(step);
    lock.unlock();
    // Not woken by the step: the wait itself was cancelled.
    if (!made) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

RepliesOwed::RepliesOwed(std::shared_ptr<const StopClock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<const SteadyClock>()),
      cut_offs_(std::make_shared<CutOffs>()) {}

RepliesOwed::Owed::Owed(std::shared_ptr<RepliesOwed> replies, bool roots)
    : replies_(std::move(replies)), roots_(roots) {
    replies_->owe(roots_);
}

RepliesOwed::Owed::~Owed() {
    if (replies_) replies_->paid(roots_);
}

RepliesOwed::Owed& RepliesOwed::Owed::operator=(Owed&& other) {
    if (this == &other) return *this;
    if (replies_) replies_->paid(roots_);
    replies_ = std::move(other.replies_);
    roots_ = other.roots_;
    return *this;
}

void RepliesOwed::owe(bool roots) {
    std::lock_guard lock(mutex_);
    ++owed_;
    if (roots) ++owed_roots_;
}

void RepliesOwed::paid(bool roots) {
    std::lock_guard lock(mutex_);
    --owed_;
    if (roots) --owed_roots_;
    if (!stopping()) return;
    if (owed_ == 0) all_paid_.cancel();
    if (owed_roots_ == 0) roots_paid_.cancel();
}

std::size_t RepliesOwed::owed() const {
    std::lock_guard lock(mutex_);
    return owed_;
}

void RepliesOwed::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_.cancel();
        if (owed_ == 0) all_paid_.cancel();
        if (owed_roots_ == 0) roots_paid_.cancel();
    }
    cut_offs_->make(Step::stop);
}

boost::asio::awaitable<void> RepliesOwed::paid_or(rt::CancellationToken paid, rt::Clock::time_point deadline) const {
    co_await rt::select_biased(paid.cancelled(), clock_->sleep_until(deadline));
}

boost::asio::awaitable<void> RepliesOwed::cut_off(const UdsConnectInfo* peer) const {
    // A request without a connection's credentials (the router driven
    // directly) is the daemon's own.
    return reached(cut_offs_, peer == nullptr || peer->is_root() ? Step::all_cut_off : Step::users_cut_off);
}

boost::asio::awaitable<void> RepliesOwed::stopped() const { return reached(cut_offs_, Step::stop); }

boost::asio::awaitable<void> RepliesOwed::finish(rt::Clock::time_point deadline) {
    stop();
    const auto last_call = deadline - kWritingMargin;
    co_await paid_or(all_paid_, std::min(clock_->now() + kUsersGrace, last_call));
    if (all_paid_.is_cancelled()) co_return;
    kLog.info({log::field("requests", owed())},
              "Stopping: the handlers still running for users other than root are cut off");
    cut_offs_->make(Step::users_cut_off);
    // Their answers get a moment to be written; from then on only root's and
    // the daemon's own replies are waited for.
    co_await paid_or(all_paid_, std::min(clock_->now() + kWritingMargin, last_call));
    if (all_paid_.is_cancelled()) co_return;
    co_await paid_or(roots_paid_, last_call);
    if (roots_paid_.is_cancelled()) {
        kLog.info({log::field("requests", owed())}, "Stopping with replies to users other than root unwritten");
        co_return;
    }
    kLog.warn({log::field("requests", owed())},
              "Stopping with API requests unanswered; the handlers still running are cut off");
    cut_offs_->make(Step::all_cut_off);
    co_await paid_or(roots_paid_, deadline);
    if (!roots_paid_.is_cancelled()) kLog.warn({log::field("requests", owed())}, "Stopping with API replies unwritten");
}

std::optional<RepliesOwed::Owed> owe(const std::shared_ptr<RepliesOwed>& replies, const UdsConnectInfo& peer) {
    if (!replies) return std::nullopt;
    return std::optional<RepliesOwed::Owed>(std::in_place, replies, peer.is_root());
}

boost::asio::awaitable<ApiResponse> answer(const Router& router, ApiRequest request,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's router, which outlives every request the connection answers
                                           std::shared_ptr<RepliesOwed> replies) {
    if (replies && replies->stopping())
        co_return ApiResponse::text(503, "The daemon is stopping; the request was not carried out");
    co_return co_await router.handle(std::move(request));
}

ApiResponse stopped_reply() {
    return ApiResponse::text(503, "The daemon is stopping; it stopped the request before it was finished");
}

}  // namespace vz::api::http
