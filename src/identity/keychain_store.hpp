#pragma once
// The telemetry identity record kept in a generic-password item of the
// system keychain, with the two older layouts of the stored identity.

#include <memory>
#include <string>
#include <string_view>

#include "macos/signature.hpp"
#include "orlimar_ivs/storage.hpp"

namespace vz::identity {

inline constexpr std::string_view identity_service = "Veltrane Nix";
inline constexpr std::string_view identity_reason = "Load the Veltrane Nix metadata.";

// "Metadata" for a valid signature, "Metadata (unsigned)" otherwise.
std::string_view identity_account(macos::SignatureStatus status);

// Reads the item text as an Identity, the legacy layout or the record itself,
// in that order. Throws vz::Error with the last reader's error.
orlimar_ivs::StoredProperties parse_to_properties(std::string_view text);

class KeychainStore final : public orlimar_ivs::Storage {
public:
    explicit KeychainStore(macos::SignatureStatus status);

    // Throws vz::Error "Keychain error: …" or "JSON error: …".
    boost::asio::awaitable<std::optional<orlimar_ivs::StoredProperties>> load() override;
    boost::asio::awaitable<void> store(orlimar_ivs::StoredProperties properties) override;

private:
    macos::SignatureStatus status_;
};

// The program's identity store over the system keychain.
std::unique_ptr<KeychainStore> default_store(macos::SignatureStatus status);

}  // namespace vz::identity
