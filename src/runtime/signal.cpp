#include "runtime/signal.hpp"

#include "error/error.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <signal.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>

namespace vz::rt {
namespace {

// How many of each signal the process has caught since it started: the
// handler the signal set installs is wrapped by one that counts first, so
// that a caught signal is known at once, before the runtime's reactor has
// passed it on.
constexpr int kSignals = 65;
using Handler = void (*)(int);
std::array<std::atomic<std::uint64_t>, kSignals> caught{};
std::array<std::atomic<Handler>, kSignals> wrapped{};

void count_then_handle(int signal) {
    caught[signal].fetch_add(1);
    if (const Handler handler = wrapped[signal].load()) handler(signal);
}

// Wraps the handler now installed for `signal`, unless it is ours already.
void count_catches_of(int signal) {
    struct sigaction installed {};
    if (::sigaction(signal, nullptr, &installed) != 0 || (installed.sa_flags & SA_SIGINFO) != 0) return;
    if (installed.sa_handler == count_then_handle || installed.sa_handler == SIG_DFL ||
        installed.sa_handler == SIG_IGN)
        return;
    wrapped[signal].store(installed.sa_handler);
    struct sigaction counting = installed;
    counting.sa_handler = count_then_handle;
    (void)::sigaction(signal, &counting, nullptr);
}

}  // namespace

struct SignalListener::Impl {
    explicit Impl(const boost::asio::any_io_executor& ex) : set(ex) {}
    boost::asio::signal_set set;
    // Signals taken from the set by a recv whose caller had been cancelled
    // meanwhile (a select that another branch won): the next recv has them.
    std::deque<int> kept;
    // Per signal: how many caught ones this listener has handed out, counted
    // from the catches before it began; and how many try_recv handed out
    // before the set passed them on, for recv to pass over.
    std::map<int, std::uint64_t> handed_out;
    std::map<int, std::uint64_t> taken_early;
};

SignalListener::SignalListener(std::initializer_list<int> signals)
    : SignalListener(std::span<const int>(signals.begin(), signals.size())) {}

SignalListener::SignalListener(std::span<const int> signals)
    : impl_(std::make_unique<Impl>(Handle::current().executor())) {
    for (int signal : signals) {
        boost::system::error_code ec;
        impl_->set.add(signal, ec);
        if (ec) throw Error::from(boost::system::system_error(ec)).context(fmt::format("failed to listen for signal {}", signal));
        if (signal <= 0 || signal >= kSignals) continue;
        count_catches_of(signal);
        impl_->handed_out[signal] = caught[signal].load();
    }
}

std::optional<int> SignalListener::try_recv() {
    for (auto& [signal, handed_out] : impl_->handed_out) {
        if (caught[signal].load() <= handed_out) continue;
        ++handed_out;
        ++impl_->taken_early[signal];
        return signal;
    }
    return std::nullopt;
}

SignalListener::~SignalListener() = default;
SignalListener::SignalListener(SignalListener&&) noexcept = default;
SignalListener& SignalListener::operator=(SignalListener&&) noexcept = default;

boost::asio::awaitable<int> SignalListener::recv() {
    while (true) {
        int signal = 0;
        if (!impl_->kept.empty()) {
            signal = impl_->kept.front();
            impl_->kept.pop_front();
        } else {
            signal = co_await impl_->set.async_wait(boost::asio::use_awaitable);
            // A cancellation that came after the set had handed over the
            // signal could not stop the wait; nobody takes this result any
            // more.
            const auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none) {
                impl_->kept.push_back(signal);
                throw boost::system::system_error(boost::asio::error::operation_aborted);
            }
        }
        if (auto early = impl_->taken_early.find(signal); early != impl_->taken_early.end() && early->second > 0) {
            --early->second;
            continue;
        }
        if (auto counted = impl_->handed_out.find(signal); counted != impl_->handed_out.end()) ++counted->second;
        co_return signal;
    }
}

}  // namespace vz::rt
