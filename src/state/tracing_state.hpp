#pragma once
// The log-filter controller: the one task ("tracing-configurator") that
// replaces the process's log filter, fed through a bounded request channel.

#include "error/error.hpp"
#include "logging/install.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/spawn.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vz::state {

// The configurator's answer: nothing on success, else the parse error of the
// first directive it refused.
using DirectivesOutcome = std::optional<std::string>;

class TracingState {
public:
    // Spawns the configurator task, which owns the reload handle.
    explicit TracingState(log::ReloadHandle reload);

    // Replaces the whole filter with `directives` (no default is added). The
    // outer failure is the machinery's ("channel closed"); the inner outcome
    // is the configurator's.
    boost::asio::awaitable<DirectivesOutcome> replace_log_directives(std::vector<std::string> directives) const;

    // Closes the request channel and waits for the configurator to handle
    // what is queued and end.
    boost::asio::awaitable<void> shutdown() &&;

    static constexpr std::size_t kRequestCapacity = 100;

private:
    struct Request {
        std::vector<std::string> directives;
        rt::OneshotSender<DirectivesOutcome> reply;
    };
    static boost::asio::awaitable<void> configurator(rt::Receiver<Request> requests, log::ReloadHandle reload);

    std::optional<rt::Sender<Request>> requests_;
    std::optional<rt::JoinHandle<void>> configurator_;
};

}  // namespace vz::state
