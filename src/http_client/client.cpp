#include "http_client/client.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "error/error.hpp"
#include "http_client/awaiting_sides.hpp"
#include "http_client/curl_transfer.hpp"
#include "http_client/curl_transfer_thread.hpp"
#include "http_client/request_checks.hpp"
#include "logging/task_context.hpp"

namespace vz::http {
namespace asio = boost::asio;

namespace {

std::exception_ptr aborted() {
    return std::make_exception_ptr(
        Error::from(boost::system::system_error(asio::error::operation_aborted, "HTTP request cancelled")));
}

}  // namespace

class Client::Impl {
public:
    explicit Impl(ClientOptions options) : options_(std::move(options)) {}
    ~Impl() { transfers_.cancel_all(this); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Starts the transfer from the awaiting side; the transfer thread does the
    // rest and hands the outcome back to the awaiting side's executor.
    static void initiate(const std::weak_ptr<Impl>& weak, detail::Waiter waiter, Request request) {
        auto self = weak.lock();
        if (!self) return detail::hand_over(std::move(waiter), aborted(), {});
        // The transfer is made for whom the sending task works for: an
        // unprivileged local user's share what is left to users and never
        // delay the others.
        const detail::Share share = log::current_peer_uid();
        std::unique_ptr<detail::Transfer> transfer;
        try {
            transfer = std::make_unique<detail::Transfer>(std::move(request), self->options_);
        } catch (...) {
            return detail::hand_over(std::move(waiter), std::current_exception(), {});
        }
        const std::uint64_t id = self->transfers_.next_id();
        auto slot = asio::get_associated_cancellation_slot(waiter.handler);
        if (slot.is_connected()) {
            slot.assign([weak, id](asio::cancellation_type) {
                if (auto impl = weak.lock()) impl->transfers_.cancel(id);
            });
        }
        auto sides = detail::AwaitingSides::of(waiter.executor);
        if (!sides->keep(id, std::move(waiter))) return;
        auto on_done = [sides, id](std::unique_ptr<detail::Transfer> transfer, std::optional<CURLcode> result) {
            if (!result) return sides->complete(id, aborted(), {});
            if (*result != CURLE_OK && !transfer->skipped_body())
                return sides->complete(id, std::make_exception_ptr(transfer->failure(*result)), {});
            sides->complete(id, nullptr, transfer->take_response());
        };
        self->transfers_.add(self.get(), id, share, std::move(transfer), std::move(on_done));
    }

private:
    ClientOptions options_;
    detail::TransferThread& transfers_ = detail::TransferThread::shared();
};

Client::Client(ClientOptions options) {
    detail::ensure_curl_initialised();
    impl_ = std::make_shared<Impl>(std::move(options));
}

const Client& shared_client() {
    // Never destroyed: its requests may still be handed back while the
    // process exits. Those awaited on a runtime end with that runtime.
    static const Client* const client = new Client(ClientOptions{});
    return *client;
}

asio::awaitable<Response> Client::send(Request request) const {
    check_method(request.method);
    check_target(request.url);
    check_headers(request.headers);
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, detail::Signature>(
        [impl = std::weak_ptr<Impl>(impl_)](auto handler, Request request) {
            Impl::initiate(impl, detail::Waiter(std::move(handler)), std::move(request));
        },
        asio::use_awaitable, std::move(request));
}

}  // namespace vz::http
