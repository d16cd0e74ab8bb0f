#include "http_client/client.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "error/error.hpp"
#include "http_client/curl_transfer.hpp"
#include "http_client/curl_transfer_thread.hpp"
#include "http_client/request_checks.hpp"

namespace vz::http {
namespace asio = boost::asio;

namespace {

using Signature = void(std::exception_ptr, Response);
using Handler = asio::any_completion_handler<Signature>;

std::exception_ptr aborted() {
    return std::make_exception_ptr(
        Error::from(boost::system::system_error(asio::error::operation_aborted, "HTTP request cancelled")));
}

// The awaiting side: its completion handler and its executor, kept busy
// until the outcome arrives.
struct Waiter {
    template <class H>
    explicit Waiter(H&& h)
        : executor(asio::prefer(asio::any_io_executor(asio::get_associated_executor(h)),
                                asio::execution::outstanding_work.tracked)),
          handler(std::forward<H>(h)) {}

    asio::any_io_executor executor;
    Handler handler;
};

// Hands the outcome to the awaiting side on its own executor.
void complete(Waiter waiter, std::exception_ptr failure, Response response) {
    auto executor = waiter.executor;
    asio::post(executor, [handler = std::move(waiter.handler), failure, response = std::move(response)]() mutable {
        std::move(handler)(failure, std::move(response));
    });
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
    static void initiate(const std::weak_ptr<Impl>& weak, Waiter waiter, Request request) {
        auto self = weak.lock();
        if (!self) return complete(std::move(waiter), aborted(), {});
        const detail::TransferThread::Share share = request.on_behalf_of;
        std::unique_ptr<detail::Transfer> transfer;
        try {
            transfer = std::make_unique<detail::Transfer>(std::move(request), self->options_);
        } catch (...) {
            return complete(std::move(waiter), std::current_exception(), {});
        }
        const std::uint64_t id = self->transfers_.next_id();
        auto slot = asio::get_associated_cancellation_slot(waiter.handler);
        if (slot.is_connected()) {
            slot.assign([weak, id](asio::cancellation_type) {
                if (auto impl = weak.lock()) impl->transfers_.cancel(id);
            });
        }
        auto on_done = [waiter = std::make_shared<Waiter>(std::move(waiter))](
                           std::unique_ptr<detail::Transfer> transfer, std::optional<CURLcode> result) {
            if (!result) return complete(std::move(*waiter), aborted(), {});
            if (*result != CURLE_OK && !transfer->skipped_body())
                return complete(std::move(*waiter), std::make_exception_ptr(transfer->failure(*result)), {});
            complete(std::move(*waiter), nullptr, transfer->take_response());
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

// The executor is kept in the signature for the callers; outcomes go to each
// awaiting side's own executor.
Client::Client(asio::any_io_executor, ClientOptions options) : Client(std::move(options)) {}

const Client& shared_client() {
    // Never destroyed: its requests may still be handed back while the
    // process exits.
    static const Client* const client = new Client(ClientOptions{});
    return *client;
}

asio::awaitable<Response> Client::send(Request request) const {
    check_method(request.method);
    check_target(request.url);
    check_headers(request.headers);
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        [impl = std::weak_ptr<Impl>(impl_)](auto handler, Request request) {
            Impl::initiate(impl, Waiter(std::move(handler)), std::move(request));
        },
        asio::use_awaitable, std::move(request));
}

}  // namespace vz::http
