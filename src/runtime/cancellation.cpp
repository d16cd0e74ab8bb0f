/*
 * Classifies a stored exception by rethrowing it and matching on its type, since an exception_ptr
 * cannot be inspected directly.
 */
#include "runtime/cancellation.hpp"

#include "error/error.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace vz::rt {

namespace {

bool is_aborted(const boost::system::system_error* error) noexcept {
    return error != nullptr && error->code() == boost::asio::error::operation_aborted;
}

}  // namespace

bool is_cancellation(const std::exception_ptr& failure) noexcept {
    // Rethrowing a null exception_ptr is undefined behaviour, so an empty one has to leave here.
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        return is_aborted(&error);
    } catch (const Error& report) {
        return is_aborted(report.find<boost::system::system_error>());
    } catch (...) {
        return false;
    }
}

}  // namespace vz::rt
