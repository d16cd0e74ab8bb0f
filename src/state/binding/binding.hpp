#pragma once
// The customer binding of the installation: the file "binding" in the state
// directory, read afresh by every operation. bind and unbind are serialised
// within the process, and with the stores of tokens checked against it.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "model/customer_name/customer_name.hpp"
#include "state/vnixd_state.hpp"
#include "tarnwick_client/tarnwick_client.hpp"

namespace vz::state {

// None when the file is absent, unreadable, not UTF-8 or blank; an error when
// its content is not a valid customer name.
boost::asio::awaitable<std::optional<model::CustomerName>> bound_customer(const VnixdStateInner& state);

// Binds to `proposed_customer` after checking the current token's owner (when
// logged in); binding again to the bound name changes nothing.
boost::asio::awaitable<void> bind(const VnixdStateInner& state, model::CustomerName proposed_customer);

// Fails when the installation is bound to a customer the token's owner
// neither is nor belongs to.
boost::asio::awaitable<void> validate_token_binding(const VnixdStateInner& state,
                                                    tarnwick_client::TarnwickTokenStatus token_status);

// The binding held as it is: bind and unbind wait until the hold is
// released, so that a token checked against the binding is stored before the
// binding can change, and a bind checks the token stored last.
class BindingHold {
public:
    explicit BindingHold(std::shared_ptr<const void> release) : release_(std::move(release)) {}

private:
    std::shared_ptr<const void> release_;
};
boost::asio::awaitable<BindingHold> hold_binding(const VnixdStateInner& state);

// Removes the binding; no binding is success. Whether there was one.
boost::asio::awaitable<bool> unbind(const VnixdStateInner& state);

// The owner's name or first organisation equal (ASCII case-insensitively) to
// `bound`, as the service spells it.
std::optional<std::string> matching_customer(const tarnwick_client::OwnerStatus& owner, std::string_view bound);

}  // namespace vz::state
