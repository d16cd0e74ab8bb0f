#pragma once
// Runs an operation against the base URLs that an SRV name yields, one after
// the other in the policy's order, and once against a fallback base URL when
// none works or none can be found. The candidates are cached until the DNS
// answer expires.

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "logging/target.hpp"
#include "orlimar_srv/allowed_host.hpp"
#include "orlimar_srv/cache.hpp"
#include "orlimar_srv/policy.hpp"
#include "orlimar_srv/resolver.hpp"
#include "util/url.hpp"

namespace orlimar_srv {

inline constexpr vz::log::Target client_log{"orlimar_srv::client"};

// Display text of a failed lookup.
inline constexpr std::string_view lookup_error_text = "SRV lookup error";

template <SrvResolver Resolver, class Policy = Affinity>
class SrvClient {
public:
    SrvClient(Resolver resolver, std::string srv_name, vz::Url fallback,
              std::optional<std::vector<AllowedHost>> allowed_hosts, std::string scheme)
        : resolver_(std::move(resolver)),
          srv_name_(std::move(srv_name)),
          fallback_(std::move(fallback)),
          allowed_hosts_(std::move(allowed_hosts)),
          scheme_(std::move(scheme)),
          cache_(std::make_shared<const Cache>()) {}

    // Runs `operation(url)` (an awaitable; failure is an exception) on each
    // candidate in turn and returns the first success; when every candidate
    // fails or there are none, the fallback attempt's outcome.
    template <class Operation>
    auto execute(Operation operation) const -> std::invoke_result_t<Operation&, vz::Url> {
        if (auto cache = co_await get_valid_cache()) {
            for (std::size_t index : policy_.order(cache->candidates)) {
                const vz::Url& candidate = cache->candidates[index];
                std::optional<vz::Error> failure;
                try {
                    auto result = co_await operation(vz::Url(candidate));
                    client_log.trace({vz::log::field("URI", candidate.as_str())}, "execution attempt succeeded");
                    policy_.note_success(candidate);
                    co_return result;
                } catch (...) {
                    failure = vz::current_error();
                }
                client_log.trace({vz::log::field("URI", candidate.as_str()), vz::log::field("error", failure->display())},
                                 "execution attempt failed");
            }
        }
        co_return co_await operation(vz::Url(fallback_));
    }

    // The current cache when valid, else a fresh one; none when the lookup failed.
    boost::asio::awaitable<std::shared_ptr<const Cache>> get_valid_cache() const {
        auto cache = cache_.load();
        if (cache->is_valid(Clock::now())) co_return cache;
        co_return co_await refresh_cache();
    }

    boost::asio::awaitable<std::shared_ptr<const Cache>> refresh_cache() const {
        std::optional<Candidates> fresh;
        try {
            fresh = co_await get_fresh_uri_candidates();
        } catch (...) {
            client_log.trace({vz::log::field("e", lookup_error_text)}, "No valid cache");
            co_return nullptr;
        }
        auto cache = std::make_shared<const Cache>(Cache{std::move(fresh->candidates), fresh->valid_until});
        cache_.store(cache);
        co_return cache;
    }

    struct Candidates {
        std::vector<vz::Url> candidates;
        Clock::time_point valid_until;
    };

    // The answer's records in order, as URLs on the allowed list.
    boost::asio::awaitable<Candidates> get_fresh_uri_candidates() const {
        SrvAnswer answer = co_await get_srv_records(resolver_, srv_name_);
        Candidates out{{}, answer.valid_until};
        for (const auto& record : answer.records) {
            std::optional<vz::Url> url;
            try {
                url = SrvRecord::parse(record, scheme_);
            } catch (const vz::Error& e) {
                client_log.trace({vz::log::field("e", e.display())}, "Failed to parse an SRV record");
                continue;
            }
            if (!is_allowed(allowed_hosts_, *url)) {
                client_log.trace({vz::log::field("record", url->as_str())},
                                 "Rejecting SRV record because it is not allowed by the allowed suffixes");
                continue;
            }
            out.candidates.push_back(std::move(*url));
        }
        co_return out;
    }

    const Resolver& resolver() const noexcept { return resolver_; }

private:
    Resolver resolver_;
    std::string srv_name_;
    vz::Url fallback_;
    std::optional<std::vector<AllowedHost>> allowed_hosts_;
    std::string scheme_;
    mutable Policy policy_;
    mutable std::atomic<std::shared_ptr<const Cache>> cache_;
};

}  // namespace orlimar_srv
