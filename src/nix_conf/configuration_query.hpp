#pragma once
// The effective value of one Nix setting, as `nix config show --json` reports it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error/kind_error.hpp"
#include "json/error.hpp"
#include "json/read.hpp"
#include "process/exit_status.hpp"

namespace vz::nix_conf {

enum class ConfigErrorKind { Spawn, Failed, NoSuchSetting, Json };

class ConfigError : public KindError<ConfigError, ConfigErrorKind> {
public:
    // The program could not be started or waited for; `reason` is the system's text.
    static ConfigError spawn(std::string reason);
    // The program did not exit with code 0. Standard output may hold secrets
    // (access tokens), so only its length is kept.
    static ConfigError failed(process::ExitStatus status, const std::string& standard_output,
                              const std::string& standard_error);
    static ConfigError no_such_setting(const std::string& key);
    // The reader's text; the reader's error stays reachable as the cause.
    static ConfigError json(const json::JsonError& error);

private:
    using KindError::KindError;
};

namespace detail {

// The value in force of `key` (any JSON value). Throws ConfigError.
boost::asio::awaitable<nlohmann::json> configuration_value(std::filesystem::path nix_bin, std::string key);

template <class T>
T read_setting_value(const nlohmann::json& value) {
    return json::from_json<T>(value);
}
// A path is any string, taken unchanged.
template <>
std::filesystem::path read_setting_value<std::filesystem::path>(const nlohmann::json& value);

}  // namespace detail

// Runs `<nix_bin>/nix config show --json` and reads `key`'s value in force as
// T (a path, a list of texts or an unsigned 64-bit integer). Throws ConfigError.
template <class T>
boost::asio::awaitable<T> get_configuration_key(std::filesystem::path nix_bin, std::string key) {
    nlohmann::json value = co_await detail::configuration_value(std::move(nix_bin), std::move(key));
    try {
        co_return detail::read_setting_value<T>(value);
    } catch (const json::JsonError& e) {
        throw ConfigError::json(e);
    }
}

}  // namespace vz::nix_conf
