/*
 * Takes a snapshot from the wrapped snapshotter and merges in the eval-cores setting, which is
 * served from a cache while it is fresh. A caller that finds the cache stale takes the single
 * refresh token, looks at the cache again, and only then runs refresh() and stores the result with
 * its time.
 */
#include "snapshotter/config_snapshotter.hpp"

#include "error/error.hpp"
#include "logging/target.hpp"
#include "nix_conf/configuration_query.hpp"

namespace vz::snapshotter {

namespace {

constexpr log::Target kLog{"veltrane_zivi::snapshotter::config_snapshotter"};
constexpr const char* eval_cores_key = "nix_option_eval_cores";

}  // namespace

ConfigSnapshotter::ConfigSnapshotter(std::unique_ptr<orlimar_ivs::SystemSnapshotter> inner,
                                     std::filesystem::path nix_bin)
    : ConfigSnapshotter(std::move(inner), std::move(nix_bin), &Clock::now) {}

ConfigSnapshotter::ConfigSnapshotter(std::unique_ptr<orlimar_ivs::SystemSnapshotter> inner,
                                     std::filesystem::path nix_bin, Now now)
    : inner_(std::move(inner)), nix_bin_(std::move(nix_bin)), now_(std::move(now)), cache_(std::make_shared<Cache>()) {}

std::optional<orlimar_ivs::Json> ConfigSnapshotter::Cache::fresh(Clock::time_point now) {
    std::lock_guard lock(mutex);
    // The bound is inclusive: an entry exactly 120 s old still counts, one of 121 s does not.
    if (value && now - value->first <= refresh_interval) return value->second;
    return std::nullopt;
}

boost::asio::awaitable<orlimar_ivs::SystemSnapshot> ConfigSnapshotter::snapshot() {
    auto span = kLog.info_span("snapshot").enter();
    auto out = co_await inner_->snapshot();
    if (!out.extra_fields) out.extra_fields = orlimar_ivs::Json::object();
    auto extra = co_await get_extra_fields();
    // A key that the inner snapshotter has set as well is overwritten.
    for (auto it = extra.begin(); it != extra.end(); ++it) (*out.extra_fields)[it.key()] = std::move(it.value());
    co_return out;
}

boost::asio::awaitable<orlimar_ivs::Json> ConfigSnapshotter::get_extra_fields() {
    auto span = kLog.info_span("get_extra_fields").enter();
    // The coroutine's own reference keeps the Cache alive until Unlock's destructor has run.
    auto cache = cache_;
    if (auto fields = cache->fresh(now_())) co_return std::move(*fields);
    co_await cache->refresh_lock.first.send(true);
    // Taking the token back in a destructor frees it on each way out, an exception included.
    struct Unlock {
        Cache& cache;
        ~Unlock() { cache.refresh_lock.second.try_recv(); }
    } unlock{*cache};
    // Another caller may have refreshed while this one waited for the token.
    if (auto fields = cache->fresh(now_())) co_return std::move(*fields);
    auto refreshed = co_await refresh();
    {
        std::lock_guard lock(cache->mutex);
        cache->value = refreshed;
    }
    co_return std::move(refreshed.second);
}

boost::asio::awaitable<std::pair<ConfigSnapshotter::Clock::time_point, orlimar_ivs::Json>>
ConfigSnapshotter::refresh() {
    auto span = kLog.info_span("refresh").enter();
    // Read before the nix run, so the entry's age counts from the start of the read.
    const auto at = now_();
    orlimar_ivs::Json fields = orlimar_ivs::Json::object();
    try {
        fields[eval_cores_key] = co_await nix_conf::get_configuration_key<std::uint64_t>(nix_bin_, "eval-cores");
    } catch (...) {
        kLog.debug({log::field("e", current_error().display())}, "Failure fetching the eval-cores cfg");
        // A failure is cached like a value, so null is served until the interval ends.
        fields[eval_cores_key] = nullptr;
    }
    co_return std::pair{at, std::move(fields)};
}

}  // namespace vz::snapshotter
