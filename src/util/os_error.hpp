#pragma once
// The text of an operating-system error number, as our messages show it.

#include <string>

namespace vz {

// "No such file or directory (os error 2)".
std::string os_error(int error);

}  // namespace vz
