#pragma once
// The service manager's socket hand-over, in launchd's calling shape: take
// the listening sockets declared under a name. Here the sockets come through
// the LISTEN_FDS / LISTEN_FDNAMES / LISTEN_PID protocol: descriptors from 3
// on, names separated by ':', addressed to this process id.

#include <cstddef>

namespace vz::socket_activation::macos {

// On 0 stores a malloc'd array of `*count` descriptors (the caller frees it);
// otherwise an error number: ESRCH when this process was not handed any
// sockets, ENOENT when none carries `name`, EALREADY when they were taken
// already.
int launch_activate_socket(const char* name, int** fds, std::size_t* count);

}  // namespace vz::socket_activation::macos
