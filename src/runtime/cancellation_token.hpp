#pragma once
// A cancellation token shared by reference: cancel() fires it and every copy
// and child token with it; waiters of cancelled() resume.

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace vz::rt {

namespace detail {
struct TokenState;
}

class CancellationToken {
public:
    CancellationToken();

    // Fires this token; firing again does nothing.
    void cancel() const;
    bool is_cancelled() const noexcept;
    // Completes once the token has fired. Cancellable.
    boost::asio::awaitable<void> cancelled() const;

private:
    explicit CancellationToken(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TokenState> state_;
};

}  // namespace vz::rt
