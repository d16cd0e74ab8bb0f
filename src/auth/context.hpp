#pragma once
// The handle to the authentication worker: the sending end of its request
// channel (one waiting request) and the cell holding the mechanism in force,
// shared by every clone of the handle and by the worker, its only writer. A
// login's first refresh is made here, on the requester's behalf, so that the
// worker only adopts what it is handed.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "auth/change_gate.hpp"
#include "auth/login_files_changes.hpp"
#include "auth/login_pace.hpp"
#include "auth/mechanism.hpp"
#include "auth/retry.hpp"
#include "error/error.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"

namespace vz::auth {

// The login in force: its mechanism, and the changes of its files.
class MechanismCell {
public:
    explicit MechanismCell(AuthMechanism initial) : mechanism_(std::move(initial)) {}
    // A copy of the mechanism, taken under the shared lock.
    AuthMechanism read() const {
        std::shared_lock lock(mutex_);
        return mechanism_;
    }
    std::string name() const {
        std::shared_lock lock(mutex_);
        return mechanism_.name();
    }
    void replace(AuthMechanism mechanism) {
        std::unique_lock lock(mutex_);
        std::swap(mechanism_, mechanism);
    }

    const std::shared_ptr<LoginFilesChanges>& file_changes() const noexcept { return file_changes_; }

private:
    mutable std::shared_mutex mutex_;
    AuthMechanism mechanism_;
    std::shared_ptr<LoginFilesChanges> file_changes_ = std::make_shared<LoginFilesChanges>();
};

// The worker's answer: nothing for success, or the report of why it refused
// the request ("Login failure: …", or why a log-out could not erase the login).
using AuthReply = std::optional<Error>;

// A request in the worker's channel is claimed once: by the worker, which
// then carries it out, or by its requester withdrawing it as the daemon
// stops, which then answers that it was not carried out. One the worker has
// taken is decided at the stop by its change's gate.
struct RequestClaim {
    // Whether this claim came first.
    bool claim() noexcept { return !claimed.exchange(true); }
    std::atomic<bool> claimed{false};
    std::shared_ptr<ChangeGate> gate = std::make_shared<ChangeGate>();
};

struct SetMethodMessage {
    rt::OneshotSender<AuthReply> reply;
    std::optional<AuthMechanism> mechanism;  // none: log out
    // A login's first refresh, made by whoever asked for the login.
    std::optional<AuthRefreshResult> first_refresh;
    // The request's place in the order of arrival: the worker never carries
    // out a request over one that arrived later.
    std::uint64_t arrival = 0;
    std::shared_ptr<RequestClaim> claim = std::make_shared<RequestClaim>();
};
using AuthMessage = std::unique_ptr<SetMethodMessage>;

// A login refused because its user already has as many under way as a user may.
class TooManyLogins : public TypedError<TooManyLogins> {
public:
    TooManyLogins() : TypedError("Login failure: too many logins of this user are under way") {}
};

// A request refused because one that arrived after it was carried out first:
// carrying it out would undo what the later one's answer said.
class Overtaken : public TypedError<Overtaken> {
public:
    explicit Overtaken(std::string message) : TypedError(std::move(message)) {}
};

class AuthContext {
public:
    // The logins an unprivileged user may have under way at once.
    static constexpr unsigned kMaxLoginsPerUser = 2;

    // `sleep` is how a login's first refresh pauses between its attempts.
    AuthContext(rt::Sender<AuthMessage> tx, std::shared_ptr<MechanismCell> cell, SleepFor sleep);
    // A handle without a worker: it reads the cell; every request fails with
    // "Send error: channel closed".
    explicit AuthContext(std::shared_ptr<MechanismCell> cell);

    // A copy of the mechanism in force.
    AuthMechanism get_method() const { return cell_->read(); }
    // Where the changes of the login's files are marked.
    LoginFilesChanges& login_files_changes() const { return *cell_->file_changes(); }

    // Makes the login's first refresh, with the retry rule, on a task of its
    // own whose requests are `requester`'s (none: root or the daemon) and
    // which finishes the login even if the caller leaves; then hands the
    // result to the worker. Throws vz::Error: TooManyLogins, "Login failure:
    // …" (the refresh failed, the worker refused the result, a later
    // request was carried out first, or the daemon stopped before the worker
    // took it), "Send error: channel closed" (worker gone) or "Recv error:
    // channel closed" (no answer).
    boost::asio::awaitable<void> log_in_with_method(AuthMechanism method,
                                                    std::optional<uid_t> requester = std::nullopt) const;
    // The worker logs out; fails with Send or Recv, with DaemonStopping when
    // the daemon stopped before the worker took it, or with why the login
    // could not be erased (it is then wholly in force still).
    boost::asio::awaitable<void> clear_method_and_logout() const;

    // Waits until no change of the login's files is under way, until
    // `deadline` at most; whether none is.
    boost::asio::awaitable<bool> login_changes_ended_by(rt::Clock::time_point deadline) const;

    // Whether the daemon has begun to stop.
    bool stopping() const noexcept { return arrivals_->stop.is_cancelled(); }
    // As the daemon stops, before the worker does: no request is taken any
    // more, and a login still making its first refresh is answered that it
    // was not carried out. One the worker has is answered as its change's
    // gate decides: not carried out when it was not yet recorded (it never
    // is then), done when it was (it is carried to its end).
    void stop_taking_requests() const;

    std::string debug() const { return "AuthContext { sender: Sender { .. }, mechanism: MechanismCell { .. } }"; }

private:
    // What every clone of the handle shares: the order of arrival and the
    // logins each unprivileged user has under way.
    struct Arrivals {
        std::mutex mutex;
        std::uint64_t next = 1;                 // guarded by mutex
        std::map<uid_t, unsigned> under_way;  // guarded by mutex
        rt::CancellationToken stop;           // fired once the daemon is stopping
        LoginPace pace{LoginPace::Rate{}};
    };
    class LoginSlot;

    std::uint64_t arrive() const;
    // What a login's requester and the login's own task share.
    struct LoginTurn;
    static boost::asio::awaitable<void> log_in(rt::Sender<AuthMessage> tx, std::shared_ptr<Arrivals> arrivals,
                                               AuthMechanism method, SleepFor sleep, std::uint64_t arrival,
                                               std::shared_ptr<LoginSlot> slot, std::shared_ptr<LoginTurn> turn,
                                               rt::Clock::time_point paced);
    // Sends the request to the worker and waits for its answer.
    static boost::asio::awaitable<void> ask(rt::Sender<AuthMessage> tx, std::shared_ptr<Arrivals> arrivals,
                                            std::optional<AuthMechanism> mechanism,
                                            std::optional<AuthRefreshResult> first_refresh, std::uint64_t arrival);

    rt::Sender<AuthMessage> tx_;
    std::shared_ptr<MechanismCell> cell_;
    SleepFor sleep_;
    std::shared_ptr<Arrivals> arrivals_ = std::make_shared<Arrivals>();
};

}  // namespace vz::auth
