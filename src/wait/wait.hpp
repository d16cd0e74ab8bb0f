#pragma once
// Waiting for files: until a path exists, and the watch on the user's Nix
// settings file that asks for nix-daemon restarts.

#include "wait/macos/wait.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace vz::wait {

// Completes once `path` exists; the wait blocks a thread of the blocking
// pool, never the caller's. Cancelling it (a select won by another branch)
// ends that blocking wait too. Throws macos::WaitError.
boost::asio::awaitable<void> wait(std::filesystem::path path);

}  // namespace vz::wait
