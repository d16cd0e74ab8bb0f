#pragma once
// The daemon half of an upgrade: the new executable in place of the installed
// one, the service restart, and the hidden finalisation step.

#include "runtime/signal.hpp"
#include "util/url.hpp"

#include <orlimar_ivs/recorder.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace vz::command::upgrade {

inline constexpr std::string_view kInstalledDaemon = "/usr/local/bin/veltrane-zivi";
inline constexpr std::string_view kServiceTarget = "system/systems.veltrane.nix-daemon";

// Whether `bytes` are a whole executable of this platform: an ELF image for
// this machine's architecture whose program headers and every loadable
// segment lie within `bytes`.
bool is_platform_executable(std::string_view bytes);

// The lock in the lock directory that upgrades take turns with on the
// installed executable.
inline constexpr std::string_view kDaemonBinaryLockName = "daemon-binary.lock";

// Downloads the executable and puts it in place of `target` (mode 0555,
// flushed, renamed over it, the directory flushed), after removing the
// temporary files an earlier run that was killed left beside it. An answer
// other than 200, an empty body or one that is no executable of this
// platform leaves `target` untouched. A signal of `interruptions` during the
// download stops it; one during the write is answered once the write has
// ended, whole or removed. Returns that signal, none when nothing
// interrupted the step. Throws a vz::Error report.
boost::asio::awaitable<std::optional<int>> upgrade_vnixd(Url url, std::filesystem::path target,
                                                         std::filesystem::path lock_dir,
                                                         rt::SignalListener& interruptions);  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the command's listener, which it keeps past this awaited call

// Runs `launchctl kickstart -k system/systems.veltrane.nix-daemon`; a failure
// is reported on standard error only.
boost::asio::awaitable<void> restart_macos(std::filesystem::path launchctl);

boost::asio::awaitable<void> finalize(orlimar_ivs::Recorder recorder);

}  // namespace vz::command::upgrade
