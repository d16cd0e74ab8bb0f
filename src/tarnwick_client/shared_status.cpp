#include <memory>
#include <string>
#include <utility>

#include "runtime/single_flight.hpp"
#include "tarnwick_client/token.hpp"

namespace vz::tarnwick_client::token {

boost::asio::awaitable<TarnwickTokenStatus> shared_status(Url tarnwick_api_addr, SecretString token) {
    // Never destroyed: a check may still land while the process exits.
    static auto* const checks = new rt::SingleFlight<TarnwickTokenStatus>();
    // The key holds the token only while its check is under way.
    std::string key = tarnwick_api_addr.as_str() + '\n' + token.expose();
    auto check = [addr = std::move(tarnwick_api_addr), token = std::make_shared<const SecretString>(std::move(token))] {
        return status(addr, *token);
    };
    co_return co_await checks->run(std::move(key), "token-status", std::move(check));
}

}  // namespace vz::tarnwick_client::token
