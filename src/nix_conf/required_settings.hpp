#pragma once
// The settings written after the include line, which the daemon forces.

#include <string>
#include <vector>

#include "config/daemon_inner_config.hpp"
#include "nix_conf/feature_flags.hpp"
#include "nix_conf/nix_config.hpp"

namespace vz::nix_conf {

inline constexpr std::string_view kNetrcPath = "/nix/var/veltrane/netrc";
inline constexpr std::string_view kSslCertFile = "/etc/nix/macos-keychain.crt";
inline constexpr std::string_view kExternalBuilderProgram = "/usr/local/bin/veltrane-zivi";

// The binary cache's eight signing keys (numbered 3 to 10), in the order
// "extra-trusted-public-keys" lists them.
std::vector<std::string> cache_public_keys();
// The two values "extra-substituters" is chosen from: the binary cache's URL
// and the install host's.
std::string cache_substituter();
std::string install_substituter();

// The answers the required block depends on, gathered by the writer.
struct RequiredInputs {
    bool native_linux_builder = false;  // flag on and the file's builder enabled
    bool provenance = false;
    bool include_twc = true;            // logged out: substitute from the install host
};

// The flag state combined with the configuration file's builder section.
bool native_linux_builder_enabled(ExternalBuildersState flag, const config::BuilderConfig& builder);

// The value of "external-builders" for the configuration file's builder section.
std::string external_builder_conf_line(const config::BuilderConfig& builder);

NixConfig required_settings(const RequiredInputs& inputs, const config::BuilderConfig& builder);

}  // namespace vz::nix_conf
