#pragma once
// The awaiting sides of the transfers in flight, kept per execution context.
// When a context shuts down (a runtime's end), the transfers awaited on it
// are cancelled and their awaiting sides come back to be destroyed there,
// unresumed, like the context's other pending handlers: the transfer thread
// never touches a context that has gone, nor keeps a task's frame alive
// beyond it. Internal to the client.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>

#include "http_client/message.hpp"

namespace vz::http::detail {

using Signature = void(std::exception_ptr, Response);
using Handler = boost::asio::any_completion_handler<Signature>;

// The awaiting side: its completion handler and its executor, kept busy
// until the outcome arrives.
struct Waiter {
    template <class H>
    explicit Waiter(H&& h)
        : executor(boost::asio::prefer(boost::asio::any_io_executor(boost::asio::get_associated_executor(h)),
                                       boost::asio::execution::outstanding_work.tracked)),
          handler(std::forward<H>(h)) {}

    boost::asio::any_io_executor executor;
    Handler handler;
};

// Hands the outcome to the awaiting side on its own executor.
void hand_over(Waiter waiter, std::exception_ptr failure, Response response);

class AwaitingSides {
public:
    // The awaiting sides of the context `executor` belongs to.
    static std::shared_ptr<AwaitingSides> of(const boost::asio::any_io_executor& executor);

    // Keeps `waiter` until transfer `id` ends; false, the waiter dropped,
    // once the context is shutting down.
    bool keep(std::uint64_t id, Waiter waiter);
    // Hands the outcome of transfer `id` to its awaiting side, or back to the
    // context's shutdown once that has begun.
    void complete(std::uint64_t id, std::exception_ptr failure, Response response);
    // Cancels every transfer still kept, waits until each has come back and
    // destroys their awaiting sides on this thread.
    void shut_down();

private:
    std::mutex mutex_;
    std::condition_variable came_back_;
    std::unordered_map<std::uint64_t, Waiter> waiting_;
    std::vector<Waiter> returned_;
    bool shutting_down_ = false;
};

}  // namespace vz::http::detail
