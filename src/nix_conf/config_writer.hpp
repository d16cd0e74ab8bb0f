#pragma once
// The writer of the managed nix.conf: everything the settings depend on, the
// rendering of the file and the write that replaces it only when it changed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/context.hpp"
#include "auth/tarnwick_token.hpp"
#include "config/daemon_config.hpp"
#include "nix_conf/contents.hpp"
#include "nix_conf/feature_flags.hpp"
#include "orlimar_ivs/recorder.hpp"

namespace vz::nix_conf {

inline constexpr std::string_view kNixConfDir = "/etc/nix";

class ConfigWriter {
public:
    // `lock_dir` holds the lock the writers of nix.conf take turns with
    // (locks::kLockDirectory). `token_file` is where a writer without
    // `auth_context` looks for the stored service token.
    ConfigWriter(config::DaemonConfig config, std::filesystem::path nix_conf_dir, std::filesystem::path lock_dir,
                 std::optional<orlimar_ivs::Recorder> recorder, std::optional<auth::AuthContext> auth_context,
                 std::filesystem::path token_file = std::filesystem::path(auth::kTokenFile));

    // The writer of machine preparation: no authentication handle.
    static boost::asio::awaitable<ConfigWriter> new_from_ambient_state(config::DaemonConfig config,
                                                                      std::filesystem::path nix_conf_dir,
                                                                      std::filesystem::path lock_dir,
                                                                      std::optional<orlimar_ivs::Recorder> recorder);

    // Makes nix.conf hold the current rendering; true when the file was
    // written, false when it already held exactly that text.
    boost::asio::awaitable<bool> write_once() const;
    // Whether nix.conf holds the current rendering already, so that
    // write_once would write nothing. Touches no file.
    boost::asio::awaitable<bool> is_current() const;
    // The text of the file for the current inputs.
    boost::asio::awaitable<std::string> as_string() const;

    // The questions the settings depend on; none of them fails.
    boost::asio::awaitable<ExternalBuildersState> external_builders() const;
    boost::asio::awaitable<bool> provenance() const;
    // True when the machine counts as logged out (substitute from the install host).
    boost::asio::awaitable<bool> include_twc() const;
    boost::asio::awaitable<std::uint8_t> parallel_eval_cores() const;

    const config::DaemonConfig& config() const noexcept { return config_; }
    const std::filesystem::path& nix_conf_dir() const noexcept { return nix_conf_dir_; }

private:
    config::DaemonConfig config_;
    std::filesystem::path nix_conf_dir_;
    std::filesystem::path lock_dir_;
    std::optional<orlimar_ivs::Recorder> recorder_;
    std::optional<auth::AuthContext> auth_context_;
    std::filesystem::path token_file_;
};

// The two blocks of one rendering, the user-overridable one computed first.
boost::asio::awaitable<NixConfContents> build_contents(const ConfigWriter& writer);
boost::asio::awaitable<NixConfig> user_overridable_config(const ConfigWriter& writer);
boost::asio::awaitable<NixConfig> required_config(const ConfigWriter& writer);

}  // namespace vz::nix_conf
