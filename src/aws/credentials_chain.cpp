/*
 * Walks the credential sources one after another and returns the first set found. A source answers
 * with a Lookup that carries either credentials or the reason it was skipped, and the reasons are
 * collected for the error thrown at the end. An exception from a source leaves the loop at once,
 * so a later source is asked only after a skip, not after a failure.
 */
#include "aws/credentials_chain.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "aws/log.hpp"
#include "aws/providers.hpp"
#include "error/error.hpp"
#include "http_client/client.hpp"
#include "runtime/with_context.hpp"

namespace vz::aws {
namespace {

enum class Source { Environment, Profile, WebIdentity, Container, InstanceMetadata };

// The loop follows this array: an enumerator left out here is not asked, even if source_name and
// ask handle it.
constexpr Source chain_order[] = {Source::Environment, Source::Profile, Source::WebIdentity,
                                  Source::Container, Source::InstanceMetadata};

std::string_view source_name(Source source) {
    switch (source) {
        case Source::Environment: return "environment";
        case Source::Profile: return "shared profile";
        case Source::WebIdentity: return "web identity token";
        case Source::Container: return "container";
        case Source::InstanceMetadata: return "instance metadata";
    }
    return "unknown";
}

// The context is taken by value, so the coroutine frame keeps its own copy across suspensions.
boost::asio::awaitable<Lookup> ask(Source source, ChainContext context) {
    switch (source) {
        case Source::Environment: co_return environment_credentials(context.environment);
        case Source::Profile: co_return co_await profile_credentials(context);
        case Source::WebIdentity: co_return co_await web_identity_credentials(context);
        case Source::Container: co_return co_await container_credentials(context);
        case Source::InstanceMetadata: co_return co_await instance_metadata_credentials(context);
    }
    co_return Lookup::skip("unknown source");
}

}  // namespace

boost::asio::awaitable<Credentials> default_credentials(Environment environment,
                                                        ProviderOptions options) {
    // Declared before the context built from it, so it is destroyed later and stays alive for the
    // whole walk.
    const http::Client client;
    const ChainContext context{environment, options, client};
    std::vector<std::string> skipped;
    for (const Source source : chain_order) {
        Lookup lookup = co_await rt::with_context(fmt::format("AWS credentials from the {} source", source_name(source)),
                                                  ask(source, context));
        if (lookup.credentials) {
            kLog.debug("Using AWS credentials from the {} source", source_name(source));
            co_return std::move(*lookup.credentials);
        }
        // Reached only after a skip. The entries keep chain order, so the error reads
        // "environment: reason; shared profile: reason" and so on.
        skipped.push_back(fmt::format("{}: {}", source_name(source), lookup.skipped));
    }
    throw Error(fmt::format("no AWS credentials found ({})", fmt::join(skipped, "; ")));
}

boost::asio::awaitable<Credentials> default_credentials(Environment environment) {
    const ProviderOptions options;
    co_return co_await default_credentials(environment, options);
}

}  // namespace vz::aws
