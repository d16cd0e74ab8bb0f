#pragma once
// Bringing up the store volume: unlock it with its keychain password and
// mount it at /nix, or mount it without unlocking when that fails.

#include "util/secret.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vz::unlock {

// The programs run, by absolute path (never looked up on PATH).
struct Programs {
    std::filesystem::path diskutil = "/usr/sbin/diskutil";
    std::filesystem::path mount_apfs = "/sbin/mount_apfs";
};

// The two keychain lookups, each failing with an Error report whose display
// text is the failure message.
struct PasswordLookups {
    std::function<SecretString(std::string_view reason, std::string_view service, std::string_view account)> native;
    std::function<boost::asio::awaitable<SecretString>(std::string service, std::string account)> transitory;

    // The system keychain and the `security` tool.
    static PasswordLookups system();
};

// The operations return awaitables that own a copy of the record and of
// their arguments, so they may be stored and awaited later.
class Unlock {
public:
    // The account is "fs:" + `fs_id`, or "Nix Store" without one.
    static Unlock create(std::optional<std::string> fs_id);

    // Throws UnlockError.
    boost::asio::awaitable<void> unlock_mount(PasswordLookups lookups = PasswordLookups::system(),
                                              Programs programs = {}) const;

    // The native lookup's message when both lookups fail.
    boost::asio::awaitable<SecretString> get_password(PasswordLookups lookups) const;
    boost::asio::awaitable<void> unlock_volume(SecretString password, Programs programs) const;
    boost::asio::awaitable<void> mount_only(Programs programs) const;

    const std::string& volume_name() const noexcept { return volume_name_; }
    const std::string& fs_id() const noexcept { return fs_id_; }
    const std::string& mount_point() const noexcept { return mount_point_; }
    // "Unlock { volume_name: \"Nix Store\", fs_id: \"Nix Store\", mount_point: \"/nix\" }"
    std::string debug() const;

private:
    std::string volume_name_ = "Nix Store";
    std::string fs_id_;
    std::string mount_point_ = "/nix";
};

}  // namespace vz::unlock
