#pragma once
// One daemon at a time: the daemon holds a lock of its own for its whole life.

#include <filesystem>
#include <string_view>

#include "util/unique_fd.hpp"

namespace vz::command {

inline constexpr std::string_view kDaemonLockName = "daemon.lock";

// Takes the daemon's lock in `lock_dir` (locks::open_lock) without waiting;
// it is held until the descriptor closes and never passes to a child. Throws
// vz::Error "Another veltrane-zivi daemon is running: <path> is locked" when
// another process holds it, or the step that failed.
UniqueFd lock_daemon_instance(const std::filesystem::path& lock_dir);

}  // namespace vz::command
