#include "error/os_error.hpp"

#include <system_error>
#include <utility>

namespace vz {

Error os_error_report(int error, std::string message, std::source_location where) {
    return Error::from(std::system_error(error, std::generic_category()), where).context(std::move(message), where);
}

void throw_os_error(int error, std::string message, std::source_location where) {
    throw os_error_report(error, std::move(message), where);
}

void throw_os_error(int error, std::source_location where) {
    throw Error::from(std::system_error(error, std::generic_category()), where);
}

}  // namespace vz
