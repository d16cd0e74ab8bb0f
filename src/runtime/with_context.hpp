#pragma once
// Context for the failure of an awaited operation, as vz::with_context adds it
// to the failure of a plain call.

#include "error/error.hpp"
#include "runtime/cancellation.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>

namespace vz::rt {

// Awaits `operation` and returns its result. A failure leaves as a report with
// `message` added as the outermost context; an exception that is not a report
// becomes the report's cause. A cancelled wait is no failure: it propagates
// as it is, so that callers still tell it apart.
template <class T>
boost::asio::awaitable<T> with_context(std::string message, boost::asio::awaitable<T> operation) {
    try {
        co_return co_await std::move(operation);
    } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
        throw current_error().context(std::move(message));
    }
}

}  // namespace vz::rt
