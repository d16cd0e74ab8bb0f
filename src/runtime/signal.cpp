#include "runtime/signal.hpp"

#include "error/error.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace vz::rt {

struct SignalListener::Impl {
    explicit Impl(const boost::asio::any_io_executor& ex) : set(ex) {}
    boost::asio::signal_set set;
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
    co_return co_await impl_->set.async_wait(boost::asio::use_awaitable);
}

}  // namespace vz::rt
