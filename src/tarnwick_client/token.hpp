#pragma once
// Asking the service whether a service token is valid and who owns it.

#include <optional>
#include <string>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "tarnwick_client/tarnwick_client.hpp"
#include "util/secret.hpp"
#include "util/url.hpp"

namespace vz::tarnwick_client::token {

// Why a token-status request failed; thrown as the typed cause of a vz::Error.
// InvalidToken: the service answered, with a status other than 200, that is
// not a fault of its own: its verdict that the token is not valid (401, 403,
// 404, 204, a redirect, …). Unavailable: the service failed on its side (a
// 5xx, a 429), which says nothing about the token. Request: the request could
// not be built or sent, got no answer in time, or the 200 reply did not read
// (the message is the underlying failure's). Url: "/token/status" does not
// join onto the API address.
class StatusError : public TypedError<StatusError> {
public:
    enum class Kind { InvalidToken, Unavailable, Request, Url };
    StatusError(Kind kind, std::string message) : TypedError(std::move(message)), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// "InvalidToken", "Unavailable(…)", "Request(…)" or "Url(…)"
std::string debug_form(const StatusError& error);

// Whether `failure` is the service's verdict that the token is not valid, as
// opposed to a failure to get one.
bool is_refusal(const Error& failure) noexcept;

// GET <scheme://host:port>/token/status with the token as bearer credential,
// 10 s for the whole exchange. Only a 200 reply with a valid body is success.
// A check made for an unprivileged local user's request (`on_behalf_of`)
// takes its turn with that user's other outbound requests. Throws vz::Error
// caused by StatusError.
boost::asio::awaitable<TarnwickTokenStatus> status(Url tarnwick_api_addr, const SecretString& token,
                                                   std::optional<uid_t> on_behalf_of = std::nullopt);

// status(), but checks of the same token at the same address that are under
// way at once share one request (it goes on while any of them waits).
boost::asio::awaitable<TarnwickTokenStatus> shared_status(Url tarnwick_api_addr, SecretString token);

}  // namespace vz::tarnwick_client::token
