#include "http_client/client.hpp"

#include <algorithm>
#include <atomic>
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
#include "http_client/curl_multi_loop.hpp"
#include "http_client/curl_transfer.hpp"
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

class Client::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(asio::any_io_executor executor, ClientOptions options)
        : strand_(asio::make_strand(executor)),
          options_(std::move(options)),
          loop_(strand_, [this](CURL* easy, CURLcode result) { finish(easy, result); }) {}

    ~Impl() {
        for (auto& [easy, pending] : pending_) {
            loop_.remove(easy);
            complete(std::move(pending.waiter), aborted(), {});
        }
    }

    // Starts the transfer from the awaiting side; the rest happens on the strand.
    static void initiate(const std::weak_ptr<Impl>& weak, Waiter waiter, Request request) {
        auto self = weak.lock();
        if (!self) return complete(std::move(waiter), aborted(), {});
        std::uint64_t id = self->next_id_++;
        auto slot = asio::get_associated_cancellation_slot(waiter.handler);
        if (slot.is_connected()) {
            slot.assign([weak, strand = self->strand_, id](asio::cancellation_type) {
                asio::post(strand, [weak, id] {
                    if (auto impl = weak.lock()) impl->cancel(id);
                });
            });
        }
        asio::post(self->strand_, [weak, id, request = std::move(request), waiter = std::move(waiter)]() mutable {
            if (auto impl = weak.lock())
                impl->start(id, std::move(request), std::move(waiter));
            else
                complete(std::move(waiter), aborted(), {});
        });
    }

    void watch_lifetime() { loop_.set_owner(weak_from_this()); }

private:
    struct Pending {
        std::unique_ptr<detail::Transfer> transfer;
        Waiter waiter;
        std::uint64_t id;
    };

    void start(std::uint64_t id, Request request, Waiter waiter) {
        try {
            auto transfer = std::make_unique<detail::Transfer>(std::move(request), options_);
            CURL* easy = transfer->easy();
            loop_.add(easy);
            pending_.emplace(easy, Pending{std::move(transfer), std::move(waiter), id});
        } catch (...) {
            complete(std::move(waiter), std::current_exception(), {});
        }
    }

    void cancel(std::uint64_t id) {
        auto found = std::find_if(pending_.begin(), pending_.end(), [&](const auto& entry) { return entry.second.id == id; });
        if (found == pending_.end()) return;
        Pending pending = std::move(found->second);
        pending_.erase(found);
        loop_.remove(pending.transfer->easy());
        complete(std::move(pending.waiter), aborted(), {});
    }

    void finish(CURL* easy, CURLcode result) {
        auto found = pending_.find(easy);
        if (found == pending_.end()) return;
        Pending pending = std::move(found->second);
        pending_.erase(found);
        loop_.remove(easy);
        if (result == CURLE_OK)
            complete(std::move(pending.waiter), nullptr, pending.transfer->take_response());
        else
            complete(std::move(pending.waiter), std::make_exception_ptr(pending.transfer->failure(result)), {});
    }

    detail::Strand strand_;
    ClientOptions options_;
    detail::MultiLoop loop_;
    std::unordered_map<CURL*, Pending> pending_;
    std::atomic<std::uint64_t> next_id_{0};
};

Client::Client(asio::any_io_executor executor) : Client(std::move(executor), ClientOptions{}) {}

Client::Client(asio::any_io_executor executor, ClientOptions options) {
    detail::ensure_curl_initialised();
    impl_ = std::make_shared<Impl>(std::move(executor), std::move(options));
    impl_->watch_lifetime();
}

asio::awaitable<Response> Client::send(Request request) const {
    check_method(request.method);
    check_target(request.url);
    check_headers(request.headers);
    // Named rather than a temporary of the co_await expression: GCC 12 destroys
    // such temporaries twice.
    auto initiation = [impl = std::weak_ptr<Impl>(impl_)](auto handler, Request request) {
        Impl::initiate(impl, Waiter(std::move(handler)), std::move(request));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(initiation, asio::use_awaitable,
                                                                                       std::move(request));
}

}  // namespace vz::http
