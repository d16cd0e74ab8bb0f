#pragma once
// The daemon state shared by every daemon task: the effective configuration,
// the service endpoints and the log-filter controller. Immutable once made.

#include "config/daemon_config.hpp"
#include "config/service_endpoints.hpp"
#include "logging/repeated_lines.hpp"
#include "state/paths.hpp"
#include "state/tracing_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vz::state {

class VnixdStateInner {
public:
    // Holds the three values. The state directory is on the store volume,
    // which may not be mounted yet: ensure_state_dir makes it.
    static boost::asio::awaitable<std::shared_ptr<const VnixdStateInner>> create(
        config::DaemonConfig config, ServiceEndpoints endpoints, std::shared_ptr<TracingState> tracing,
        std::filesystem::path state_dir = std::filesystem::path(kStateDir));

    // Makes sure the state directory exists, creating it and missing parents
    // with mode 0755. Fails with "failed to ensure state directory".
    boost::asio::awaitable<void> ensure_state_dir() const;

    const config::DaemonConfig& config() const noexcept { return config_; }
    const ServiceEndpoints& endpoints() const noexcept { return endpoints_; }
    const std::filesystem::path& state_dir() const noexcept { return state_dir_; }

    // The lines the daemon's work can cause over and over (see
    // repeated_lines.hpp), made and gone with this state; throttles, no part
    // of its value.
    log::RepeatedLines& repeated_lines() const noexcept { return *repeated_lines_; }

    // Forwards to the log-filter controller.
    boost::asio::awaitable<DirectivesOutcome> replace_log_directives(std::vector<std::string> directives) const;

    VnixdStateInner(config::DaemonConfig config, ServiceEndpoints endpoints, std::shared_ptr<TracingState> tracing,
                    std::filesystem::path state_dir)
        : config_(std::move(config)),
          endpoints_(std::move(endpoints)),
          tracing_(std::move(tracing)),
          state_dir_(std::move(state_dir)) {}

private:
    config::DaemonConfig config_;
    ServiceEndpoints endpoints_;
    std::shared_ptr<TracingState> tracing_;
    std::filesystem::path state_dir_;
    std::shared_ptr<log::RepeatedLines> repeated_lines_ = std::make_shared<log::RepeatedLines>();
};

}  // namespace vz::state
