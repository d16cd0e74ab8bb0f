#pragma once
// The replies the API server owes: one for every request it has read, from
// the moment it was read until its reply has been written to the connection
// (an event stream's: until its head has been). The daemon's stop waits for
// them, within a bound, so that no client that was heard is left with an
// empty reply.

#include "api/http/message.hpp"
#include "api/http/uds_connect_info.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace vz::api::http {

class Router;

class RepliesOwed {
public:
    // One reply owed, until this is gone.
    class Owed {
    public:
        explicit Owed(std::shared_ptr<RepliesOwed> replies);
        Owed(Owed&& other) noexcept = default;
        // Pays the reply this held, and holds the other's.
        Owed& operator=(Owed&& other);
        Owed(const Owed&) = delete;
        Owed& operator=(const Owed&) = delete;
        ~Owed();

    private:
        std::shared_ptr<RepliesOwed> replies_;
    };

    // Once the stop has begun, the requests read are not handed to their
    // handlers any more: each is answered 503 that the daemon is stopping
    // (and an HTTP/1.1 connection closed after any reply).
    void stop();
    bool stopping() const noexcept { return stopping_.is_cancelled(); }

    // Stops (see stop()) and waits until every reply owed has been written,
    // until `deadline` at most. Handlers still running shortly before it are
    // cut off, their requests answered 503 that the daemon stopped before
    // they were finished, so that those answers can still be written. The
    // handlers of users other than root are cut off sooner, a second into
    // the stop: root's stop never waits long behind a user's request.
    boost::asio::awaitable<void> finish(rt::Clock::time_point deadline);

    // Completes when the handlers still running for `peer` are cut off.
    boost::asio::awaitable<void> cut_off(const UdsConnectInfo* peer) const;

private:
    void owe();
    void paid();
    std::size_t owed() const;
    boost::asio::awaitable<void> all_paid_or(rt::Clock::time_point deadline) const;

    mutable std::mutex mutex_;
    std::size_t owed_ = 0;  // guarded by mutex_
    rt::CancellationToken stopping_;
    rt::CancellationToken users_cut_off_;
    rt::CancellationToken cut_off_;
    // Fired once nothing is owed after the stop began.
    rt::CancellationToken all_paid_;
};

// A reply owed to a request just read, counted when there is a `replies`.
std::optional<RepliesOwed::Owed> owe(const std::shared_ptr<RepliesOwed>& replies);

// The reply to `request`: the router's, unless the stop began before it was
// read, or its handler is cut off at the stop (see RepliesOwed).
boost::asio::awaitable<ApiResponse> answer(const Router& router, ApiRequest request,
                                           std::shared_ptr<RepliesOwed> replies);

}  // namespace vz::api::http
