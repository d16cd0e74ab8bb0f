/*
 * Compares three Nix settings with what the managed configuration needs, prints advice on standard
 * error for those that fall short, then prints the daemon's login status on standard output. Each
 * comparison is a plain function from the effective value to an optional message; the `check`
 * template reads the value, calls that function and prints what it returns. The checks run one
 * after another and before the daemon request, so their findings are already out if that request
 * throws.
 */
#include "command/status/status.hpp"

#include "http_client/errors.hpp"
#include "logging/target.hpp"
#include "nix_conf/configuration_query.hpp"
#include "nix_conf/required_settings.hpp"
#include "terminal/style.hpp"
#include "util/control_characters.hpp"
#include "util/debug.hpp"
#include "util/short_link.hpp"
#include "util/standard_output.hpp"
#include "util/utf8.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace vz::command {
namespace {

using terminal::bold;

constexpr log::Target kLog{"veltrane_zivi::command::status"};

// The path's components without empty and "." ones: repeated and trailing
// separators and inner "." make no difference.
std::vector<std::string> components(const std::filesystem::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
        // A leading separator comes out of the iteration as its own "/" part and is kept, so
        // "/nix/a" and "nix/a" stay different. ".." is kept as well: "/nix/x/../a" does not equal
        // "/nix/a".
        if (!part.empty() && part != ".") out.push_back(part.string());
    }
    return out;
}

// For message text only; paths are compared in their unconverted form.
std::string lossy(const std::filesystem::path& path) { return vz::lossy_utf8(path.string()); }

// An `extra-` setting in Nix adds to the list instead of replacing it, so after the rename the
// user's entries and the managed ones both apply.
std::string rename_advice(std::string_view setting, std::string_view extra) {
    return fmt::format("Please edit your user's `nix.conf` and rename the `{} = ...` setting to `{} = ...`.\n",
                       bold(setting), bold(extra));
}

// Written by length and not as a format string, so a `%` in a configured path comes out as it is.
void print_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Reads `setting` and prints its finding; a failure to read it is only logged.
template <class T, class Finding>
boost::asio::awaitable<void> check(std::string span_name, std::filesystem::path nix_bin, std::string setting,
                                   Finding finding) {
    auto entered = kLog.info_span(span_name).enter();
    std::optional<T> value;
    try {
        // `setting` is not moved, because the handler below still names it. The parameters are
        // taken by value, so the coroutine frame owns them while this read is suspended.
        value = co_await nix_conf::get_configuration_key<T>(std::move(nix_bin), setting);
    } catch (const nix_conf::ConfigError& e) {
        // Only a ConfigError ends here, which lets the remaining checks and the status still run;
        // any other exception leaves the coroutine and ends the command.
        kLog.warn({log::field("e", e.display())}, "Failure testing the {} option, please report this as a bug.",
                  setting);
        co_return;
    }
    // The value is set at this point, since the handler returns. `finding` runs outside the try
    // block, so its own exceptions are not taken for a failed read.
    if (auto text = finding(*value)) print_stderr(*text);
}

}  // namespace

std::optional<std::string> netrc_file_finding(const std::filesystem::path& configured) {
    const std::filesystem::path expected = std::filesystem::path(nix_conf::kNetrcPath);
    if (components(configured) == components(expected)) {
        kLog.debug({log::field("expected_netrc", debug_quoted(expected.string()))},
                   "Configured netrc matches the expected netrc");
        return std::nullopt;
    }
    return fmt::format("{}: Nix's `netrc-file` option is set to `{}`, but should be set to `{}`.\n"
                       "Please unset `{}` from your user's `nix.conf` and `/etc/nix/nix.custom.conf`.\n"
                       "{}: If you need to merge your own netrc contents into Veltrane Nix's netrc, see: {}\n\n",
                       terminal::error_label(), bold(lossy(configured)), bold(lossy(expected)), bold("netrc-file"),
                       terminal::tip_label(), short_link("/custom-netrc"));
}

std::optional<std::string> trusted_public_keys_finding(const std::vector<std::string>& configured) {
    const auto keys = nix_conf::cache_public_keys();
    // Each cache key must be present as an identical string; order and additional keys do not
    // matter. With eight cache keys, seven present still gives a finding.
    const bool all_there = std::all_of(keys.begin(), keys.end(), [&](const std::string& key) {
        return std::find(configured.begin(), configured.end(), key) != configured.end();
    });
    if (all_there) return std::nullopt;
    return fmt::format("{}: Nix's `{}` option is missing Tarnwick Cache keys.\n{}\n", terminal::error_label(),
                       bold("trusted-public-keys"), rename_advice("trusted-public-keys", "extra-trusted-public-keys"));
}

std::optional<std::string> substituters_finding(const std::vector<std::string>& configured) {
    const std::string cache = nix_conf::cache_substituter();
    const std::string install = nix_conf::install_substituter();
    // One of the two servers is enough. The strings are compared exactly, so an address that
    // differs only by a trailing slash does not count.
    const bool found = std::any_of(configured.begin(), configured.end(),
                                   [&](const std::string& url) { return url == cache || url == install; });
    if (found) return std::nullopt;
    return fmt::format("{}: Nix's `{}` option is missing Tarnwick Cache servers.\n{}\n", terminal::error_label(),
                       bold("substituters"), rename_advice("substituters", "extra-substituters"));
}

std::string status_text(const shared::AuthenticationStatus& status) {
    std::string out;
    // A token takes the place of the state line: with one present, even InvalidToken prints
    // neither the state nor the login advice.
    if (status.token) {
        out += tarnwick_client::display(*status.token) + "\n";
    } else {
        out += fmt::format("Authentication: {}\n", shared::display(status.state));
        // A note suppresses this general advice, so the daemon's own explanation stands alone.
        if (status.state == shared::AuthenticationState::InvalidToken && !status.note)
            out += "\nYour token may have expired. Log in again to access your cache and private flakes:\n\n"
                   "    veltrane-zivi login\n\n";
    }
    // The customer's name is the service's spelling, the note the daemon's.
    if (status.binding)
        out += fmt::format("Installation is bound to Tarnwick customer: {}\n", escape_controls(*status.binding));
    if (status.note) out += fmt::format("Note: {}\n", escape_controls(*status.note));
    return out;
}

boost::asio::awaitable<void> status(std::filesystem::path nix_bin) {
    auto entered = kLog.info_span("status", {log::field("nix_bin", nix_bin.string())}).enter();
    // Each check gets its own copy of `nix_bin`, as the path is needed again for the next one.
    co_await check<std::filesystem::path>("validate_netrc_file", nix_bin, "netrc-file", netrc_file_finding);
    co_await check<std::vector<std::string>>("validate_trusted_public_keys", nix_bin, "trusted-public-keys",
                                             trusted_public_keys_finding);
    co_await check<std::vector<std::string>>("validate_substituters", nix_bin, "substituters",
                                             substituters_finding);
    vnixd_client::VnixdClient client(co_await boost::asio::this_coro::executor);
    const auto reply = co_await client.get<shared::StatusResponse>("/status");
    // The whole text is built before anything is written, so a failed request leaves standard
    // output empty.
    const std::string text = status_text(reply.authentication_status);
    write_standard_output(text);
}

}  // namespace vz::command
