#pragma once
// Host names of the AWS endpoints this program talks to or signs for.

#include <string>
#include <string_view>

namespace vz::aws {

// The host of AWS STS's regional endpoint: "sts.eu-west-1.amazonaws.com",
// "sts.cn-north-1.amazonaws.com.cn" for the China regions. Throws vz::Error
// for a region name that is not lower-case letters, digits and hyphens.
std::string sts_regional_host(std::string_view region);

}  // namespace vz::aws
