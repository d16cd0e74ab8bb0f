#include "api/http/replies_owed.hpp"

#include "api/http/log_target.hpp"
#include "api/http/router.hpp"
#include "runtime/select.hpp"

#include <chrono>

namespace vz::api::http {
namespace {

using namespace std::chrono_literals;

// Of the stop's bound, what is kept for writing the answers of the handlers
// cut off: a few bytes each, which a client that reads takes at once.
constexpr rt::Duration kWritingMargin = 500ms;
// How long into the stop the handlers of users other than root may still
// end by themselves: enough for the worker's file steps of a log-out.
constexpr rt::Duration kUsersGrace = 1s;

}  // namespace

RepliesOwed::Owed::Owed(std::shared_ptr<RepliesOwed> replies) : replies_(std::move(replies)) { replies_->owe(); }

RepliesOwed::Owed::~Owed() {
    if (replies_) replies_->paid();
}

RepliesOwed::Owed& RepliesOwed::Owed::operator=(Owed&& other) {
    if (this == &other) return *this;
    if (replies_) replies_->paid();
    replies_ = std::move(other.replies_);
    return *this;
}

void RepliesOwed::owe() {
    std::lock_guard lock(mutex_);
    ++owed_;
}

void RepliesOwed::paid() {
    std::lock_guard lock(mutex_);
    if (--owed_ == 0 && stopping()) all_paid_.cancel();
}

std::size_t RepliesOwed::owed() const {
    std::lock_guard lock(mutex_);
    return owed_;
}

void RepliesOwed::stop() {
    std::lock_guard lock(mutex_);
    stopping_.cancel();
    if (owed_ == 0) all_paid_.cancel();
}

boost::asio::awaitable<void> RepliesOwed::all_paid_or(rt::Clock::time_point deadline) const {
    co_await rt::select_biased(all_paid_.cancelled(), rt::sleep_until(deadline));
}

boost::asio::awaitable<void> RepliesOwed::cut_off(const UdsConnectInfo* peer) const {
    // A request without a connection's credentials (the router driven
    // directly) is the daemon's own.
    if (peer != nullptr && !peer->is_root()) return users_cut_off_.cancelled();
    return cut_off_.cancelled();
}

boost::asio::awaitable<void> RepliesOwed::finish(rt::Clock::time_point deadline) {
    stop();
    co_await all_paid_or(std::min(rt::Clock::now() + kUsersGrace, deadline - kWritingMargin));
    if (all_paid_.is_cancelled()) co_return;
    kLog.info({log::field("requests", owed())},
              "Stopping: the handlers still running for users other than root are cut off");
    users_cut_off_.cancel();
    co_await all_paid_or(deadline - kWritingMargin);
    if (all_paid_.is_cancelled()) co_return;
    kLog.warn({log::field("requests", owed())},
              "Stopping with API requests unanswered; the handlers still running are cut off");
    cut_off_.cancel();
    co_await all_paid_or(deadline);
    if (!all_paid_.is_cancelled()) kLog.warn({log::field("requests", owed())}, "Stopping with API replies unwritten");
}

std::optional<RepliesOwed::Owed> owe(const std::shared_ptr<RepliesOwed>& replies) {
    if (!replies) return std::nullopt;
    return std::optional<RepliesOwed::Owed>(std::in_place, replies);
}

boost::asio::awaitable<ApiResponse> answer(const Router& router, ApiRequest request,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection's router, which outlives every request the connection answers
                                           std::shared_ptr<RepliesOwed> replies) {
    if (!replies) co_return co_await router.handle(std::move(request));
    if (replies->stopping())
        co_return ApiResponse::text(503, "The daemon is stopping; the request was not carried out");
    const std::shared_ptr<const UdsConnectInfo> peer = request.connect_info;
    auto handled = co_await rt::select_biased(router.handle(std::move(request)), replies->cut_off(peer.get()));
    if (handled.index() == 0) co_return std::move(handled.get<0>());
    co_return ApiResponse::text(503, "The daemon is stopping; it stopped the request before it was finished");
}

}  // namespace vz::api::http
