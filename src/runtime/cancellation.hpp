#pragma once
// Telling a cancelled wait from a failure.

#include <exception>

namespace vz::rt {

// Whether `failure` is a cancellation: Asio's operation_aborted, thrown as it
// is or as the cause of a report (as the HTTP client reports a request
// cancelled under it), with any context added on the way up.
bool is_cancellation(const std::exception_ptr& failure) noexcept;

}  // namespace vz::rt
