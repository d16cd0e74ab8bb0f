#pragma once
// `veltrane-zivi login` and `veltrane-zivi auth login`: gathers what the
// chosen login method needs and asks the daemon to log in with it (POST
// /login, answer included, within 60 s), recording "login:zivi:success" or
// "login:zivi:failure". The token method reads a token file or asks for the
// token on the terminal.

#include "command/auth/auth_args.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "util/secret.hpp"
#include "util/url.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string_view>

namespace vz::command {

// Succeeds silently; throws an Error report.
boost::asio::awaitable<void> login(LoginSubcommand command, Url frontend_addr,
                                   std::filesystem::path nix_bin, orlimar_ivs::Recorder events);

// Posts `body` to /login on the daemon listening at `socket` and records the
// outcome: one "login:zivi:success" or "login:zivi:failure" event. One limit
// covers connecting, sending, the reply's head and reading a refusal's body;
// when it passes, the failure is "login request timed out". A refusal throws
// "failed to update netrc via veltrane-zivi: <its body>", a failed request
// "failed to send login request: <the cause>".
boost::asio::awaitable<void> post_login(SecretString body, std::filesystem::path socket,
                                        std::chrono::steady_clock::duration limit, orlimar_ivs::Recorder events);

// The front-end's token-creation page, with a description naming `host_name`:
// the path becomes /token/create and description=… is appended to the query.
Url login_url(const Url& frontend_addr, std::string_view host_name);

// The token in `path` without surrounding white space (at most 64 KiB are
// read). Throws "Reading the provided token file" with the cause.
boost::asio::awaitable<SecretString> token_from_file(std::filesystem::path path);

// Asks for the token on the terminal, masked, pointing at `login_url`; blocks
// the calling thread until the user answers. Throws "stdin was not a
// terminal, cannot prompt for token" without a terminal on standard input,
// and the prompt's error ("CTRL+C", "EOF", "ESC", "IoError: …") when it fails.
SecretString maybe_token(const Url& login_url);

}  // namespace vz::command
