#pragma once
// Wraps another snapshotter and adds Nix's `eval-cores` setting, read with the
// `nix` program at most once per refresh interval.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "orlimar_ivs/system_snapshot.hpp"
#include "runtime/channel.hpp"

namespace vz::snapshotter {

class ConfigSnapshotter final : public orlimar_ivs::SystemSnapshotter {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::chrono::seconds refresh_interval{120};

    ConfigSnapshotter(std::unique_ptr<orlimar_ivs::SystemSnapshotter> inner, std::filesystem::path nix_bin);
    // The same with the clock given (tests).
    ConfigSnapshotter(std::unique_ptr<orlimar_ivs::SystemSnapshotter> inner, std::filesystem::path nix_bin, Now now);

    boost::asio::awaitable<orlimar_ivs::SystemSnapshot> snapshot() override;
    // {"nix_option_eval_cores": n or null}, from the cache while it is fresh.
    boost::asio::awaitable<orlimar_ivs::Json> get_extra_fields();
    boost::asio::awaitable<std::pair<Clock::time_point, orlimar_ivs::Json>> refresh();

private:
    struct Cache {
        std::mutex mutex;
        std::optional<std::pair<Clock::time_point, orlimar_ivs::Json>> value;
        // One token: whoever holds it refreshes; the others wait for it.
        std::pair<rt::Sender<bool>, rt::Receiver<bool>> refresh_lock = rt::channel<bool>(1);
        std::optional<orlimar_ivs::Json> fresh(Clock::time_point now);
    };

    std::unique_ptr<orlimar_ivs::SystemSnapshotter> inner_;
    std::filesystem::path nix_bin_;
    Now now_;
    std::shared_ptr<Cache> cache_;
};

}  // namespace vz::snapshotter
