#include "http_client/awaiting_sides.hpp"

#include <boost/asio/detail/strand_executor_service.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "http_client/curl_transfer_thread.hpp"

namespace vz::http::detail {
namespace asio = boost::asio;

namespace {

// Shuts down a context's awaiting sides with the context.
class AwaitingSidesService : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit AwaitingSidesService(asio::execution_context& context) : service(context) {
        // Services shut down newest first. Made before this one, the strands
        // take outcomes until this one has shut down, never dropping one on
        // the transfer thread.
        asio::use_service<asio::detail::strand_executor_service>(context);
    }

    const std::shared_ptr<AwaitingSides> sides = std::make_shared<AwaitingSides>();

private:
    void shutdown() override { sides->shut_down(); }
};

asio::execution_context::id AwaitingSidesService::id;

}  // namespace

void hand_over(Waiter waiter, std::exception_ptr failure, Response response) {
    auto executor = waiter.executor;
    asio::post(executor, [handler = std::move(waiter.handler), failure, response = std::move(response)]() mutable {
        std::move(handler)(failure, std::move(response));
    });
}

std::shared_ptr<AwaitingSides> AwaitingSides::of(const asio::any_io_executor& executor) {
    return asio::use_service<AwaitingSidesService>(asio::query(executor, asio::execution::context)).sides;
}

bool AwaitingSides::keep(std::uint64_t id, Waiter waiter) {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return false;
    waiting_.emplace(id, std::move(waiter));
    return true;
}

void AwaitingSides::complete(std::uint64_t id, std::exception_ptr failure, Response response) {
    std::lock_guard lock(mutex_);
    auto found = waiting_.find(id);
    if (found == waiting_.end()) return;
    Waiter waiter = std::move(found->second);
    waiting_.erase(found);
    if (shutting_down_) {
        returned_.push_back(std::move(waiter));
        came_back_.notify_all();
        return;
    }
    // Under the lock: the shutdown must not pass while the outcome is still
    // on its way into the context.
    hand_over(std::move(waiter), failure, std::move(response));
}

void AwaitingSides::shut_down() {
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(mutex_);
        shutting_down_ = true;
        for (const auto& [id, waiter] : waiting_) ids.push_back(id);
    }
    for (auto id : ids) TransferThread::shared().cancel(id);
    std::vector<Waiter> returned;
    {
        std::unique_lock lock(mutex_);
        came_back_.wait(lock, [this] { return waiting_.empty(); });
        returned.swap(returned_);
    }
    // `returned` goes here, outside the lock.
}

}  // namespace vz::http::detail
