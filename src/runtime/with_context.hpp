#pragma once
// Context for the failure of an awaited operation, as vz::with_context adds it
// to the failure of a plain call.

#include "error/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <string>
#include <utility>

namespace vz::rt {

// Awaits `operation` and returns its result. A failure leaves as a report with
// `message` added as the outermost context; an exception that is not a report
// becomes the report's cause. A cancelled wait is no failure: its
// operation_aborted propagates as it is, so that callers still tell it apart.
template <class T>
boost::asio::awaitable<T> with_context(std::string message, boost::asio::awaitable<T> operation) {
    try {
        co_return co_await std::move(operation);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
        throw current_error().context(std::move(message));
    } catch (...) {
        throw current_error().context(std::move(message));
    }
}

}  // namespace vz::rt
