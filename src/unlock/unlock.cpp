/*
 * Unlocks and mounts an APFS volume by running external programs from coroutines. The combined
 * path looks up a password, pipes it to diskutil and, if that fails, asks diskutil for the device
 * node and mounts it directly. A failed password lookup ends the combined path with no mount
 * attempt. The public methods only copy the record and pass it on; the work is in the free
 * coroutines, which share no state beyond their arguments.
 */
#include "unlock/unlock.hpp"

#include "keychain/keychain.hpp"
#include "logging/target.hpp"
#include "process/command.hpp"
#include "unlock/disk_info.hpp"
#include "error/error.hpp"
#include "unlock/error.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

namespace vz::unlock {
namespace {

constexpr log::Target kLog{"veltrane_zivi::unlock"};
constexpr std::string_view kReason = "Unlock the Nix Store volume.";

using boost::asio::awaitable;

// The operations as coroutines of their own copy of the record: an awaitable
// of Unlock's may outlive the record it came from.

awaitable<SecretString> look_up_password(Unlock unlock, PasswordLookups lookups) {
    auto span = kLog.info_span("get_password");
    auto entered = span.enter();
    std::string native_error;
    try {
        // This call is not awaited: it holds the calling thread until the lookup returns.
        co_return lookups.native(kReason, unlock.volume_name(), unlock.fs_id());
    } catch (const std::exception& e) {
        // The message is kept so the second lookup can run after the handler, as co_await is not
        // allowed inside one.
        native_error = e.what();
    }
    kLog.debug({log::field("ideal_password_err", native_error)}, "Native lookup");
    std::string transitory_error;
    try {
        co_return co_await lookups.transitory(unlock.volume_name(), unlock.fs_id());
    } catch (const std::exception& e) {
        transitory_error = e.what();
    }
    kLog.debug({log::field("e", transitory_error)}, "Transitory lookup");
    throw vz::Error(native_error);
}

// Finishes normally only if diskutil exits with success; a failure to start it, write to it or
// wait for it, or a bad exit status, becomes an UnlockError.
awaitable<void> unlock_with(Unlock unlock, SecretString password, Programs programs) {
    auto span = kLog.info_span("unlock_volume",
                               {log::field("self", unlock.debug()), log::field("password", password.debug())});
    auto entered = span.enter();
    kLog.debug("Running diskutil apfs volumeUnlock");
    process::Command command(programs.diskutil);
    command.arg("apfs").arg("unlockVolume").arg(unlock.volume_name()).arg("-mountpoint").arg(unlock.mount_point());
    // The passphrase goes through a pipe, which keeps it out of the argument list that process
    // listings show.
    command.arg("-stdinpassphrase").set_stdin(process::Stdio::piped);
    auto executor = co_await boost::asio::this_coro::executor;
    std::optional<process::Child> child;
    try {
        child.emplace(command.spawn(executor));
    } catch (const std::exception& e) {
        throw UnlockError::io("spawning diskutil apfs unlockVolume", e.what());
    }
    if (!child->has_stdin()) {
        kLog.error("diskutil apfs unlockVolume had no stdin");
        throw UnlockError::no_stdin();
    }
    kLog.trace("Took stdin, writing the password");
    std::optional<std::string> failure;
    // Names the step in progress for the error text: if the newline fails after the password went
    // through, the message starts with "finalizing the password to diskutil".
    std::string_view context = "sending the password to diskutil";
    try {
        co_await child->write_stdin(password.expose());
        context = "finalizing the password to diskutil";
        co_await child->write_stdin("\n");
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw UnlockError::io(std::string(context), *failure);
    // Closing the pipe signals end of input. It must come before the wait, or a child reading to
    // the end would never exit and both sides would wait for each other.
    child->close_stdin();
    std::optional<process::ExitStatus> status;
    try {
        status = co_await child->wait();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw UnlockError::io("waiting for the child", *failure);
    if (!status->success()) {
        kLog.error({log::field("status", status->display())}, "diskutil failed");
        throw UnlockError::failed(status->display());
    }
    kLog.debug({log::field("status", status->display())}, "diskutil status");
}

// Runs two programs in turn: diskutil turns the volume name into a device node, and mount_apfs
// mounts that node. The second starts only if the first succeeded and its output could be parsed.
awaitable<void> mount_without_unlocking(Unlock unlock, Programs programs) {
    auto span = kLog.info_span("mount_only");
    auto entered = span.enter();
    process::Command info(programs.diskutil);
    info.arg("info").arg("-plist").arg(unlock.volume_name());
    std::optional<process::Output> output;
    // Shared by both runs; it is still empty when the second begins, because a failure of the
    // first has already thrown.
    std::optional<std::string> failure;
    try {
        output = co_await info.output();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw UnlockError::io("Running diskutil info -plist on the Nix Store", *failure);
    if (!output->status.success()) {
        kLog.error({log::field("output.status", output->status.display())}, "diskutil info -plist failed");
        throw UnlockError::failed(output->status.display());
    }
    kLog.debug({log::field("output.status", output->status.display())}, "diskutil status");
    // Kept as a string of its own, since the next run overwrites output. A parse error leaves from
    // here, before anything is mounted.
    const std::string device = parse_device_node(output->standard_output);

    process::Command mount(programs.mount_apfs);
    mount.arg(device).arg(unlock.mount_point());
    try {
        output = co_await mount.output();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw UnlockError::io("Running mount_apfs to mount the Nix Store", *failure);
    if (!output->status.success()) {
        kLog.error({log::field("output.status", output->status.display())}, "Running mount_apfs to mount the Nix Store");
        throw UnlockError::failed(output->status.display());
    }
    kLog.debug({log::field("output.status", output->status.display())}, "mount_apfs status");
}

// Succeeds if either the unlock or the plain mount works.
awaitable<void> unlock_and_mount(Unlock unlock, PasswordLookups lookups, Programs programs) {
    auto span = kLog.info_span("unlock_mount");
    auto entered = span.enter();
    std::optional<SecretString> password;
    std::optional<std::string> keychain_failure;
    try {
        // The record is passed as a copy because both later steps still need it; the lookups are
        // used once and can be moved.
        password.emplace(co_await look_up_password(unlock, std::move(lookups)));
    } catch (const std::exception& e) {
        keychain_failure = e.what();
    }
    // Whatever the lookup threw reaches the caller as a Keychain error.
    if (keychain_failure) throw UnlockError::keychain(*keychain_failure);
    std::optional<std::string> unlock_failure;
    try {
        co_await unlock_with(unlock, std::move(*password), programs);
        // Success ends here, so everything after this block is the fallback.
        co_return;
    } catch (const std::exception& e) {
        // Only the text is kept: the fallback has to be awaited outside the handler, and both log
        // lines below quote it.
        unlock_failure = e.what();
    }
    // The password was moved into the unlock step; what is left of it is dropped before the mount,
    // which needs none.
    password.reset();
    kLog.warn({log::field("e", *unlock_failure)}, "Failed to unlock and mount the volume, trying to just mount it");
    // If this throws too, the caller sees the mount error, and the unlock error remains only in
    // the warning above.
    co_await mount_without_unlocking(std::move(unlock), std::move(programs));
    kLog.info({log::field("e", *unlock_failure)}, "Directly mounted the Nix Store volume without unlocking");
}

}  // namespace

// Connects both lookups to the keychain functions. The callers above pass the volume name as the
// service and fs_id as the account.
PasswordLookups PasswordLookups::system() {
    return PasswordLookups{
        [](std::string_view reason, std::string_view service, std::string_view account) {
            return keychain::get_password(reason, service, account);
        },
        [](std::string service, std::string account) {
            return keychain::get_password_transitory(std::move(service), std::move(account));
        }};
}

Unlock Unlock::create(std::optional<std::string> fs_id) {
    auto span = kLog.info_span("new", {log::field("fs_id", fs_id.value_or("None"))});
    auto entered = span.enter();
    Unlock unlock;
    // An id "1234" becomes the account "fs:1234"; without an id the volume name serves as the
    // account. The "None" above is only log text.
    unlock.fs_id_ = fs_id ? "fs:" + *fs_id : unlock.volume_name_;
    return unlock;
}

// The {:?} format quotes and escapes each value, so an empty or odd name stays visible in the log.
std::string Unlock::debug() const {
    return fmt::format("Unlock {{ volume_name: {:?}, fs_id: {:?}, mount_point: {:?} }}", volume_name_, fs_id_,
                       mount_point_);
}

// Not a coroutine itself: the record is copied during this call, so the awaitable holds no pointer
// to this object. The three methods below work the same way.
awaitable<SecretString> Unlock::get_password(PasswordLookups lookups) const {
    return look_up_password(*this, std::move(lookups));
}

awaitable<void> Unlock::unlock_volume(SecretString password, Programs programs) const {
    return unlock_with(*this, std::move(password), std::move(programs));
}

awaitable<void> Unlock::mount_only(Programs programs) const {
    return mount_without_unlocking(*this, std::move(programs));
}

// Both arguments are taken by value and moved on, so the caller need not keep them alive while the
// awaitable runs.
awaitable<void> Unlock::unlock_mount(PasswordLookups lookups, Programs programs) const {
    return unlock_and_mount(*this, std::move(lookups), std::move(programs));
}

}  // namespace vz::unlock
