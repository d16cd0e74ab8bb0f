#pragma once
// Listening for process signals (SIGINT, SIGTERM, ...). Each listener catches
// its signals from the moment it is created; several listeners of the same
// signal each see every delivery.

#include <boost/asio/awaitable.hpp>

#include <initializer_list>
#include <memory>

namespace vz::rt {

class SignalListener {
public:
    // Starts catching `signals` on the current runtime. Throws vz::Error when
    // a handler cannot be installed.
    explicit SignalListener(std::initializer_list<int> signals);
    ~SignalListener();
    SignalListener(SignalListener&&) noexcept;
    SignalListener& operator=(SignalListener&&) noexcept;

    // The next signal caught (deliveries while nobody waits are kept).
    // Cancellable without loss: a signal that reaches a wait as it is being
    // cancelled goes to the next recv.
    boost::asio::awaitable<int> recv();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vz::rt
