#pragma once
// The login mechanism remembered across restarts, in auth_state.json of the
// state directory. The service token itself is never in it.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "auth/mechanism.hpp"
#include "auth/secret_text.hpp"
#include "json/read.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "util/url.hpp"

namespace vz::auth {

namespace auth_state {
struct Aws {};
struct Gcp {
    std::string trn;
};
struct GitHubAction {
    Url id_token_url;
    SecretText id_token_token;
};
struct StaticToken {};
struct LoggedOut {};
struct Unknown {};
}  // namespace auth_state

struct AuthState {
    std::variant<auth_state::Aws, auth_state::Gcp, auth_state::GitHubAction, auth_state::StaticToken,
                 auth_state::LoggedOut, auth_state::Unknown>
        value;

    static std::filesystem::path state_file(const std::filesystem::path& state_dir);

    static AuthState from_mechanism(const AuthMechanism& mechanism);

    // Pretty-printed (two spaces), no line break after the closing brace.
    std::string to_json_text() const;

    // Replaces the file atomically; a new file gets mode 0600, an existing one
    // keeps its mode bits.
    boost::asio::awaitable<void> write_to_state_file(std::filesystem::path state_dir) const;
    // None when there is no file, or (with one warning) when a link, a FIFO, a
    // device or an oversized file stands in its place; a read or JSON failure
    // is an error.
    static boost::asio::awaitable<std::optional<AuthState>> read_from_state_file(std::filesystem::path state_dir);

    // The mechanism the state describes, not yet validated; none (after a
    // warning where there is something to say) when it cannot be rebuilt.
    // `token_file` is the stored token's file, `aws_sources` where AWS looks.
    boost::asio::awaitable<std::optional<AuthMechanism>> into_mechanism(
        Url tarnwick_api_addr, orlimar_ivs::Recorder events, std::filesystem::path token_file,
        std::shared_ptr<const AwsSources> aws_sources = nullptr,
        std::string gcp_metadata_base = std::string(kGcpMetadataBase)) &&;
};

}  // namespace vz::auth

namespace vz::json {
template <>
struct Read<auth::AuthState> {
    static auth::AuthState read(Reader& in);
};
}  // namespace vz::json
