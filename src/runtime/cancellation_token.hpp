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

    // Fires this token and every child; firing again does nothing.
    void cancel() const;
    bool is_cancelled() const noexcept;
    // Completes once the token has fired. Cancellable.
    boost::asio::awaitable<void> cancelled() const;

    // A token that fires with this one but can also be fired on its own
    // without affecting this one.
    CancellationToken child_token() const;

private:
    explicit CancellationToken(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TokenState> state_;
};

}  // namespace vz::rt
