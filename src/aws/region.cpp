/*
 * Finds a default AWS region by asking one source after another and stopping at the first answer.
 * default_region tries two environment variables, then the profile files, then instance metadata,
 * so the network is used last. A vz::Error from reading the files or from the metadata request is
 * logged at debug level and turned into no answer, and the two helpers also treat an empty region
 * as none.
 */
#include "aws/region.hpp"


#include "aws/instance_metadata.hpp"
#include "aws/log.hpp"
#include "aws/profile_file.hpp"
#include "error/error.hpp"
#include "http_client/client.hpp"

namespace vz::aws {
namespace {

std::optional<std::string> profile_region(const Environment& environment) {
    const std::string name = selected_profile_name(environment);
    try {
        const auto profile = load_profile(environment, name);
        if (!profile) return std::nullopt;
        const auto found = profile->find("region");
        if (found == profile->end() || found->second.empty()) return std::nullopt;
        return found->second;
    } catch (const Error& e) {
        kLog.debug({log::field("e", e.alternate())}, "Could not read the AWS region of profile {}", name);
        return std::nullopt;
    }
}

boost::asio::awaitable<std::optional<std::string>> instance_metadata_region(
    Environment environment, ProviderOptions options) {
    auto endpoint = instance_metadata_endpoint(environment, options);
    // Without an endpoint the search ends here, before any request is made.
    if (!endpoint) co_return std::nullopt;
    const http::Client client;
    InstanceMetadataClient metadata(client, std::move(*endpoint), options);
    std::optional<std::string> region;
    std::optional<Error> failure;
    try {
        region = co_await metadata.get("/latest/meta-data/placement/region");
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        kLog.debug({log::field("e", failure->alternate())}, "No AWS region from instance metadata");
        co_return std::nullopt;
    }
    if (region && region->empty()) region.reset();
    co_return region;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> default_region(Environment environment,
                                                                  ProviderOptions options) {
    // With AWS_REGION set, AWS_DEFAULT_REGION and the later sources are not consulted.
    for (const char* variable : {"AWS_REGION", "AWS_DEFAULT_REGION"})
        if (auto region = environment.get(variable)) co_return region;
    if (auto region = profile_region(environment)) co_return region;
    co_return co_await instance_metadata_region(environment, options);
}

boost::asio::awaitable<std::optional<std::string>> default_region(Environment environment) {
    const ProviderOptions options;
    // The options are passed by value, so the awaited coroutine has its own copy.
    co_return co_await default_region(environment, options);
}

}  // namespace vz::aws
