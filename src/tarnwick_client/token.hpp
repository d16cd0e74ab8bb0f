#pragma once
// Asking the service whether a service token is valid and who owns it.

#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "logging/repeated_lines.hpp"
#include "tarnwick_client/tarnwick_client.hpp"
#include "util/secret.hpp"
#include "util/url.hpp"

namespace vz::tarnwick_client::token {

// Why a token-status request failed; thrown as the typed cause of a vz::Error.
// InvalidToken: the service's verdict that the token is not valid (a status
// is_refusal counts as one). Unavailable: any other answer but 200, which
// says nothing about the token. Request: the request could not be built or
// sent, or got no answer in time (the message is the underlying failure's).
// Unreadable: the 200 reply's body did not read (a portal's page). Url:
// "/token/status" does not join onto the API address.
class StatusError : public TypedError<StatusError> {
public:
    enum class Kind { InvalidToken, Unavailable, Request, Unreadable, Url };
    StatusError(Kind kind, std::string message) : TypedError(std::move(message)), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// "InvalidToken", "Unavailable(…)", "Request(…)", "Unreadable(…)" or "Url(…)"
std::string debug_form(const StatusError& error);

// Whether `failure` is the service's verdict that the token is not valid, as
// opposed to a failure to get one; whether an answer with `http_status` is
// such a verdict. Only a client error (4xx) refuses the token, except 407 and
// 408 (a proxy in the way, a time-out on the way) and 429 (the service is
// busy). Anything else but 200 is no verdict: 5xx are the service failing on
// its side, and 1xx, 3xx and the other 2xx are not the service's answer on a
// token (a captive portal's redirect, a proxy's reply); a login whose check
// meets one is kept and checked again.
bool is_refusal(const Error& failure) noexcept;
bool is_refusal(int http_status) noexcept;

// GET <scheme://host:port>/token/status with the token as bearer credential,
// 10 s for the whole exchange. Only a 200 reply with a valid body is success.
// Throws vz::Error caused by StatusError. Failures are logged through `lines`,
// those of whoever has the token checked (the server, the daemon's state, a
// login), so that they are throttled against that owner's checks only.
boost::asio::awaitable<TarnwickTokenStatus> status(Url tarnwick_api_addr, const SecretString& token,
                                                   log::RepeatedLines& lines);

// status(), but checks of the same token at the same address that are under
// way at once share one request (it goes on while any of them waits); the
// request logs through the lines of the caller that started it.
boost::asio::awaitable<TarnwickTokenStatus> shared_status(Url tarnwick_api_addr, SecretString token,
                                                          std::shared_ptr<log::RepeatedLines> lines);

// The key under which shared_status shares the checks of `token` at
// `tarnwick_api_addr`: it stands for the token (by its SHA-256) without
// holding it, since keys are copied into strings nobody wipes.
std::string shared_check_key(const Url& tarnwick_api_addr, const SecretString& token);

}  // namespace vz::tarnwick_client::token
