#pragma once
// Where the region and credentials chains send their requests, and how long
// they wait. The defaults are AWS's own addresses; tests point them at
// loopback servers.

#include <chrono>
#include <optional>
#include <string>

#include <sys/types.h>

namespace vz::aws {

struct ProviderOptions {
    // Instance metadata service unless AWS_EC2_METADATA_SERVICE_ENDPOINT names
    // another.
    std::string instance_metadata_endpoint = "http://169.254.169.254";
    // Base of AWS_CONTAINER_CREDENTIALS_RELATIVE_URI.
    std::string container_endpoint = "http://169.254.170.2";
    // STS for AssumeRoleWithWebIdentity; none: the regional endpoint,
    // https://sts.<region>.amazonaws.com.
    std::optional<std::string> sts_endpoint;

    std::chrono::milliseconds instance_metadata_timeout{1000};
    std::chrono::milliseconds container_timeout{5000};
    std::chrono::milliseconds sts_timeout{10000};
};

}  // namespace vz::aws
