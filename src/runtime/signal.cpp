#include "runtime/signal.hpp"

#include "error/error.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <deque>

namespace vz::rt {

struct SignalListener::Impl {
    explicit Impl(const boost::asio::any_io_executor& ex) : set(ex) {}
    boost::asio::signal_set set;
    // Signals taken from the set by a recv whose caller had been cancelled
    // meanwhile (a select that another branch won): the next recv has them.
    std::deque<int> kept;
};

SignalListener::SignalListener(std::initializer_list<int> signals)
    : impl_(std::make_unique<Impl>(Handle::current().executor())) {
    for (int signal : signals) {
        boost::system::error_code ec;
        impl_->set.add(signal, ec);
        if (ec) throw Error::from(boost::system::system_error(ec)).context(fmt::format("failed to listen for signal {}", signal));
    }
}

SignalListener::~SignalListener() = default;
SignalListener::SignalListener(SignalListener&&) noexcept = default;
SignalListener& SignalListener::operator=(SignalListener&&) noexcept = default;

boost::asio::awaitable<int> SignalListener::recv() {
    if (!impl_->kept.empty()) {
        const int signal = impl_->kept.front();
        impl_->kept.pop_front();
        co_return signal;
    }
    const int signal = co_await impl_->set.async_wait(boost::asio::use_awaitable);
    // A cancellation that came after the set had handed over the signal
    // could not stop the wait; nobody takes this result any more.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
        impl_->kept.push_back(signal);
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    co_return signal;
}

}  // namespace vz::rt
