/*
 * Duplicates credentials on request and renders them as text for debugging.
 */
#include "aws/credentials.hpp"

#include "util/debug.hpp"

namespace vz::aws {

Credentials Credentials::clone() const {
    // The secret holders are duplicated through their own clone(), and an absent session token
    // stays nullopt in the copy.
    Credentials copy{access_key_id, secret_access_key.clone(), std::nullopt};
    if (session_token) copy.session_token = session_token->clone();
    return copy;
}

std::string Credentials::debug() const {
    return DebugStruct("Credentials")
        .field("access_key_id", access_key_id)
        .field("secret_access_key", secret_access_key)
        .field("session_token", session_token)
        .finish();
}

}  // namespace vz::aws
