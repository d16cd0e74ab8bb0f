#pragma once
// The handle to the authentication worker: the sending end of its request
// channel (one waiting request) and the cell holding the mechanism in force,
// shared by every clone of the handle and by the worker, its only writer.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/mechanism.hpp"
#include "error/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"

namespace vz::auth {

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

private:
    mutable std::shared_mutex mutex_;
    AuthMechanism mechanism_;
};

// The worker's answer: nothing for success, or the report of why it refused
// the mechanism ("Login failure: …").
using AuthReply = std::optional<Error>;

struct SetMethodMessage {
    rt::OneshotSender<AuthReply> reply;
    std::optional<AuthMechanism> mechanism;  // none: log out
    // The unprivileged user who asked (see log::current_peer_uid); the
    // worker works for them while it answers.
    std::optional<uid_t> requester;
};
using AuthMessage = std::unique_ptr<SetMethodMessage>;

class AuthContext {
public:
    AuthContext(rt::Sender<AuthMessage> tx, std::shared_ptr<MechanismCell> cell)
        : tx_(std::move(tx)), cell_(std::move(cell)) {}
    // A handle without a worker: it reads the cell; every request fails with
    // "Send error: channel closed".
    explicit AuthContext(std::shared_ptr<MechanismCell> cell);

    // A copy of the mechanism in force.
    AuthMechanism get_method() const { return cell_->read(); }

    // Throws vz::Error "Send error: channel closed" (worker gone), "Recv error:
    // channel closed" (no answer) or the worker's "Login failure: …" (refused:
    // the kind of failure, or why the new token could not be stored).
    boost::asio::awaitable<void> log_in_with_method(AuthMechanism method) const;
    // The worker logs out; fails only with Send or Recv.
    boost::asio::awaitable<void> clear_method_and_logout() const;
    boost::asio::awaitable<void> send_method(std::optional<AuthMechanism> method) const;

    std::string debug() const { return "AuthContext { sender: Sender { .. }, mechanism: MechanismCell { .. } }"; }

private:
    rt::Sender<AuthMessage> tx_;
    std::shared_ptr<MechanismCell> cell_;
};

}  // namespace vz::auth
