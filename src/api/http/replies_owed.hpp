#pragma once
// The replies the API server owes: one for every request it has read, from
// the moment it was read until its reply has been written to the connection
// (an event stream's: until its head has been); and one for every connection
// from its acceptance until its first request has been read (an HTTP/2
// connection's: until it has ended, which at the stop comes once its peer
// has taken its answers and hung up, or has had a moment to). The daemon's
// stop waits for them, within a bound, so that no client that was heard is
// left with an empty reply.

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

// The clock the stop's steps are timed by: the steady clock, or a test's own.
class StopClock {
public:
    virtual ~StopClock() = default;
    virtual rt::Clock::time_point now() const = 0;
    // Completes at `deadline` by this clock. Cancellable.
    virtual boost::asio::awaitable<void> sleep_until(rt::Clock::time_point deadline) const = 0;
};

class RepliesOwed {
public:
    explicit RepliesOwed(std::shared_ptr<const StopClock> clock = nullptr);

    // One reply owed, until this is gone.
    class Owed {
    public:
        // `roots`: the reply is root's or the daemon's own, which the stop
        // waits for longest.
        Owed(std::shared_ptr<RepliesOwed> replies, bool roots);
        Owed(Owed&& other) noexcept = default;
        // Pays the reply this held, and holds the other's.
        Owed& operator=(Owed&& other);
        Owed(const Owed&) = delete;
        Owed& operator=(const Owed&) = delete;
        ~Owed();

    private:
        std::shared_ptr<RepliesOwed> replies_;
        bool roots_;
    };

    // Once the stop has begun, the requests read are not handed to their
    // handlers any more: each is answered 503 that the daemon is stopping
    // (and an HTTP/1.1 connection closed after any reply).
    void stop();
    bool stopping() const noexcept { return stopping_.is_cancelled(); }

    // Stops (see stop()) and waits until every reply owed has been written,
    // until `deadline` at most (by the clock's time). Handlers still running shortly before it are
    // cut off, their requests answered 503 that the daemon stopped before
    // they were finished, so that those answers can still be written. The
    // handlers of users other than root are cut off sooner, a second into
    // the stop, and their replies are waited for only a moment more: root's
    // stop never waits long behind a user's request, nor behind a user who
    // does not read or keeps asking.
    boost::asio::awaitable<void> finish(rt::Clock::time_point deadline);

    // Completes when the handlers still running for `peer` are cut off: the
    // connection that runs them then cancels them, and answers each with
    // stopped_reply(). A connection watches for this once, not each request.
    // Cancellable. The wait is a timer of the caller's own, which the cut-off
    // wakes: a wait parked here instead would be held by this object, which
    // the connection holds, and a connection whose task is dropped would keep
    // itself for good.
    boost::asio::awaitable<void> cut_off(const UdsConnectInfo* peer) const;

    // Completes once the stop has begun. Cancellable; a wait of the caller's
    // own, as cut_off()'s is.
    boost::asio::awaitable<void> stopped() const;

private:
    void owe(bool roots);
    void paid(bool roots);
    std::size_t owed() const;
    boost::asio::awaitable<void> paid_or(rt::CancellationToken paid, rt::Clock::time_point deadline) const;
    // The steps of the stop made (its beginning, the cut-offs) and the
    // connections watching for them, shared with each watch, which may end
    // after this object.
    struct CutOffs;
    enum class Step { stop, users_cut_off, all_cut_off };
    static boost::asio::awaitable<void> reached(std::shared_ptr<CutOffs> cut_offs, Step step);

    const std::shared_ptr<const StopClock> clock_;
    mutable std::mutex mutex_;
    std::size_t owed_ = 0;        // guarded by mutex_
    std::size_t owed_roots_ = 0;  // guarded by mutex_; of owed_
    rt::CancellationToken stopping_;
    const std::shared_ptr<CutOffs> cut_offs_;
    // Fired once nothing is owed after the stop began; once nothing is owed
    // to root or the daemon.
    rt::CancellationToken all_paid_;
    rt::CancellationToken roots_paid_;
};

// A reply owed to a request just read on the connection `peer`, counted when
// there is a `replies`.
std::optional<RepliesOwed::Owed> owe(const std::shared_ptr<RepliesOwed>& replies, const UdsConnectInfo& peer);

// The reply to `request`: the router's, unless the stop began before it was
// read. The handler runs on the caller's own task, in the same resumption:
// the caller counts its reply against the peer before anything else runs.
boost::asio::awaitable<ApiResponse> answer(const Router& router, ApiRequest request,
                                           std::shared_ptr<RepliesOwed> replies);

// The answer to a request whose handler the stop cut off.
ApiResponse stopped_reply();

}  // namespace vz::api::http
