#pragma once
// The JSON credentials document of the container credentials endpoint and of
// the instance metadata service: "AccessKeyId", "SecretAccessKey", "Token"
// and, from instance metadata, "Code".

#include <string>

#include "aws/credentials.hpp"

namespace vz::aws {

// Reads `body` and wipes it. A "Code" other than "Success" and missing keys
// throw vz::Error (never quoting the document).
Credentials read_credentials_document(std::string& body);

}  // namespace vz::aws
