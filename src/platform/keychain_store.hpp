#pragma once
// The generic-password store of this platform: a root-only directory with one
// file per (service, account) item. Items are replaced atomically, so a failed
// store never loses the old item; contents are never logged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/secret.hpp"

namespace vz::platform {

// The store the program uses.
inline constexpr std::string_view default_keychain_directory = "/etc/veltrane/keychain";

// The outcome of one keychain call: `error_msg` set means failure.
struct CredentialResult {
    bool error = false;
    std::optional<std::string> error_msg;
    std::optional<SecretString> password;
};

// The failure texts of the store.
inline constexpr std::string_view not_found_text = "Not found";
inline constexpr std::string_view unexpected_format_text = "Keychain item is of an unexpected format";
// "Unexpected status: {status}. See: {link}"
std::string unexpected_status_text(int status);

class KeychainStore {
public:
    explicit KeychainStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

    // Reads the item's password. `reason` is what a prompting store would show.
    CredentialResult read_password(std::string_view reason, std::string_view service,
                                   std::string_view account) const;
    // Replaces (or adds) the item.
    CredentialResult add_password(std::string_view service, std::string_view account,
                                  const SecretString& password) const;

    // The item's file; names are hex-encoded so no text can steer the path.
    std::filesystem::path item_path(std::string_view service, std::string_view account) const;
    const std::filesystem::path& directory() const noexcept { return directory_; }

private:
    std::filesystem::path directory_;
};

}  // namespace vz::platform
