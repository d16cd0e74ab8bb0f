#pragma once
// The watch on /etc/nix/nix.custom.conf: asks for a nix-daemon restart
// whenever that file is created, changed or deleted.

#include "error/error.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/channel.hpp"
#include "wait/poll_watcher.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

namespace vz::wait {

inline constexpr std::string_view kCustomConfPath = "/etc/nix/nix.custom.conf";
inline constexpr std::chrono::milliseconds kPollInterval{1000};

// Why the watch ended early. (Only Event is reachable here: this watcher's
// creation and registration cannot fail.)
class NotifyError : public TypedError<NotifyError> {
public:
    enum class Kind { Open, Registration, Event };
    NotifyError(Kind kind, WatchError error);
    Kind kind() const noexcept { return kind_; }
    // what(): "Event(Error { … })"

private:
    Kind kind_;
    WatchError error_;
};

// Takes the file's state and starts watching at the call; the task runs until
// `token` fires (success) or the watcher reports an error other than "not
// found" and running out of descriptors, after which it tries again
// (NotifyError, thrown as the cause of an Error report).
boost::asio::awaitable<void> watch_conf_for_changes(rt::Sender<std::monostate> reload, rt::CancellationToken token,
                                                    std::filesystem::path conf_path = std::string(kCustomConfPath),
                                                    std::chrono::milliseconds interval = kPollInterval);

}  // namespace vz::wait
