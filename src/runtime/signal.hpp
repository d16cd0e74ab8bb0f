#pragma once
// Listening for process signals (SIGINT, SIGTERM, ...). Each listener catches
// its signals from the moment it is created; several listeners of the same
// signal each see every delivery.

#include <boost/asio/awaitable.hpp>

#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

namespace vz::rt {

class SignalListener {
public:
    // Starts catching `signals` on the current runtime. Throws vz::Error when
    // a handler cannot be installed.
    explicit SignalListener(std::initializer_list<int> signals);
    explicit SignalListener(std::span<const int> signals);
    ~SignalListener();
    SignalListener(SignalListener&&) noexcept;
    SignalListener& operator=(SignalListener&&) noexcept;

    // The next signal caught (deliveries while nobody waits are kept).
    // Cancellable without loss: a signal that reaches a wait as it is being
    // cancelled goes to the next recv.
    boost::asio::awaitable<int> recv();

    // A signal the process has caught and this listener has not yet handed
    // out, without waiting: caught counts from the moment its handler ran,
    // also before the runtime has passed it on to a recv. A signal handed out
    // here is not handed out again by a recv.
    std::optional<int> try_recv();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vz::rt
