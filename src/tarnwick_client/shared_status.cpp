/*
 * Lets callers that ask about the same token at the same address at the same time share one status
 * check, through a process-wide single-flight table.
 */
#include <memory>
#include <string>
#include <utility>

#include "runtime/single_flight.hpp"
#include "tarnwick_client/token.hpp"
#include "util/digest.hpp"

namespace vz::tarnwick_client::token {

// Uses the token's SHA-256 digest, so the table's keys never hold the secret itself.
std::string shared_check_key(const Url& tarnwick_api_addr, const SecretString& token) {
    return tarnwick_api_addr.as_str() + '\n' + sha256_hex(token.expose());
}

boost::asio::awaitable<TarnwickTokenStatus> shared_status(Url tarnwick_api_addr, SecretString token,
                                                          std::shared_ptr<log::RepeatedLines> lines) {
    // Never destroyed: a check may still land while the process exits.
    static auto* const checks = new rt::SingleFlight<TarnwickTokenStatus>();
    // Must be computed before the address and the token are moved into the closure below, which
    // owns all that the check needs.
    std::string key = shared_check_key(tarnwick_api_addr, token);
    auto check = [addr = std::move(tarnwick_api_addr), token = std::make_shared<const SecretString>(std::move(token)),
                  lines = std::move(lines)] { return status(addr, *token, *lines); };
    co_return co_await checks->run(std::move(key), "token-status", std::move(check));
}

}  // namespace vz::tarnwick_client::token
