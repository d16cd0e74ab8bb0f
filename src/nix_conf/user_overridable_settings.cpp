/*
 * Fills the block of overridable defaults from two numbers supplied by the caller, and asks the
 * operating system for one of them in a separate function.
 */
#include "nix_conf/user_overridable_settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "config/service_hosts.hpp"

namespace vz::nix_conf {

NixConfig user_overridable_settings(std::uint8_t eval_cores_cap, unsigned processor_count) {
    NixConfig config;
    config.insert("always-allow-substitutes", "true");
    // The raw string keeps the backslash, so \040 is written out as four characters.
    config.insert("bash-prompt-prefix", R"((nix:$name)\040)");
    config.insert("eval-cores",
                  std::to_string(std::min<unsigned>(processor_count, eval_cores_cap)));
    config.insert("extra-nix-path",
                  "nixpkgs=flake:https://" + std::string(config::kTarnwickFrontendHost) +
                      "/f/VeltraneSystems/nixpkgs-weekly/*.tar.gz");
    config.insert("max-jobs", "auto");
    config.insert("lazy-trees", "true");
    return config;
}

unsigned configured_processor_count() {
    long count = ::sysconf(_SC_NPROCESSORS_CONF);
    // Compared while still signed: a failure result of -1 would otherwise turn into a huge
    // unsigned count.
    return count < 1 ? 1U : static_cast<unsigned>(count);
}

}  // namespace vz::nix_conf
