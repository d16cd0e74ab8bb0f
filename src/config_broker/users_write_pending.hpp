#pragma once
// Whether nix.conf may yet be rewritten for a user's change the broker holds
// back: while it is, what is on disk may be a state the user has already
// left (a log-in whose log-out waits), and whoever compares the file with
// what nix-daemon read waits for it to clear first.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/wait_queue.hpp"

namespace vz::config_broker {

class UsersWritePending {
public:
    void raise();
    void lower();

    // Returns once the flag is down, or has been lowered since the call
    // began (so a flag raised again at once cannot hold a waiter for good):
    // true when it was up as the call began.
    static boost::asio::awaitable<bool> lowered(std::shared_ptr<UsersWritePending> self);

private:
    std::mutex mutex_;
    rt::detail::WaitQueue lowerings_;
    bool raised_ = false;
    std::uint64_t times_lowered_ = 0;
};

}  // namespace vz::config_broker
