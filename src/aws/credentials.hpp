#pragma once
// AWS credentials: an access key id, a secret access key and, for temporary
// credentials, a session token. The secret parts live in zeroing holders and
// never appear in debug forms.

#include <optional>
#include <string>

#include "util/secret.hpp"

namespace vz::aws {

struct Credentials {
    std::string access_key_id;
    SecretString secret_access_key;
    std::optional<SecretString> session_token;

    Credentials clone() const;
    // `Credentials { access_key_id: "AKID…", secret_access_key: [REDACTED],
    // session_token: Some([REDACTED]) }`.
    std::string debug() const;
};

}  // namespace vz::aws
