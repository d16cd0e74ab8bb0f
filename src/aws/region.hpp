#pragma once
// The default region chain, in AWS's order: AWS_REGION, AWS_DEFAULT_REGION,
// the "region" of the selected profile in the shared files, then the instance
// metadata service's placement region (skipped when AWS_EC2_METADATA_DISABLED
// is "true"). Callers choose their own fallback when none is found.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "aws/environment.hpp"
#include "aws/provider_options.hpp"

namespace vz::aws {

// Never throws for a source that fails: it is logged at debug level and the
// next source is asked.
boost::asio::awaitable<std::optional<std::string>> default_region(Environment environment,
                                                                  ProviderOptions options);
// The same with AWS\'s own endpoints and time-outs.
boost::asio::awaitable<std::optional<std::string>> default_region(Environment environment);

}  // namespace vz::aws
