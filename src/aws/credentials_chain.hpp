#pragma once
// The default credentials chain, in AWS's order: environment variables, the
// selected profile of the shared files, the web identity token file named by
// the environment, the container credentials endpoint, and the EC2 instance
// metadata service. The first source that applies decides: its credentials
// are returned, or its failure is thrown.
//
// Not supported (refused with an error naming the setting): credential_process,
// SSO profiles and role chaining through source_profile / credential_source.

#include <boost/asio/awaitable.hpp>

#include "aws/credentials.hpp"
#include "aws/environment.hpp"
#include "aws/provider_options.hpp"
#include "error/error.hpp"

namespace vz::aws {

// A profile setting the chain does not honour: the message names the
// profile and the setting.
class UnsupportedSetting : public TypedError<UnsupportedSetting> {
public:
    explicit UnsupportedSetting(std::string message) : TypedError(std::move(message)) {}
};

// Throws vz::Error naming every source and why it did not apply when none
// yields credentials, or the failure of the source that applied.
boost::asio::awaitable<Credentials> default_credentials(Environment environment,
                                                        ProviderOptions options);
// The same with AWS\'s own endpoints and time-outs.
boost::asio::awaitable<Credentials> default_credentials(Environment environment);

}  // namespace vz::aws
