/*
 * Answers each question about a login mechanism from the variant alternative it holds. Names and
 * debug forms come from tables indexed by the alternative's position, while refreshing and the
 * renewal interval are visited through to the record itself. A new alternative therefore needs
 * both tables extended in step with the variant.
 */
#include "auth/mechanism.hpp"

#include <array>
#include <string_view>

#include "error/error.hpp"
#include "logging/target.hpp"

namespace vz::auth {
namespace {
constexpr log::Target kLog{"veltrane_zivi::auth"};
}

std::string AuthMechanism::name() const {
    // The order is the variant's own: a GithubAction has index 2 and so reads "github". Reordering
    // either list alone would give wrong names without a compile error.
    static constexpr std::array<std::string_view, 6> kNames = {"aws", "gcp", "github", "logged-out",
                                                               "static-token", "unknown"};
    return std::string(kNames[value.index()]);
}

bool AuthMechanism::is_optimistic() const noexcept {
    if (const auto* aws = std::get_if<AwsAuth>(&value)) return aws->auth_intent() == AuthIntent::Optimistic;
    if (const auto* gcp = std::get_if<GcpAuth>(&value)) return gcp->auth_intent() == AuthIntent::Optimistic;
    return false;
}

std::optional<std::chrono::seconds> AuthMechanism::refresh_interval() const noexcept {
    return std::visit(
        [](const auto& record) -> std::optional<std::chrono::seconds> {
            // Decided at compile time for each record type: one without a kRefreshInterval member
            // still compiles and yields no interval, so a misspelt constant would silently stop
            // renewal.
            if constexpr (requires { record.kRefreshInterval; }) return record.kRefreshInterval;
            return std::nullopt;
        },
        value);
}

boost::asio::awaitable<RefreshOutcome> AuthMechanism::refresh_once() const {
    auto span = kLog.info_span("refresh_once").enter();
    co_return co_await std::visit([](const auto& record) { return record.refresh_once(); }, value);  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): a plain lambda; the alternative belongs to this mechanism, which outlives the await
}

std::string AuthMechanism::debug() const {
    static constexpr std::array<std::string_view, 6> kVariants = {"Aws",      "Gcp",         "GitHubAction",
                                                                  "LoggedOut", "StaticToken", "Unknown"};
    const std::string inner = std::visit([](const auto& record) { return record.debug(); }, value);
    return std::string(kVariants[value.index()]) + "(" + inner + ")";
}

std::string debug_form(const std::optional<AuthMechanism>& mechanism) {
    return mechanism ? "Some(" + mechanism->debug() + ")" : "None";
}

}  // namespace vz::auth
