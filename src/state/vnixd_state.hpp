#pragma once
// The daemon state shared by every daemon task: the effective configuration,
// the service endpoints and the log-filter controller. Immutable once made.

#include "config/daemon_config.hpp"
#include "config/service_endpoints.hpp"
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
    // Ensures the state directory exists (creating missing parents), then
    // holds the three values. Fails with "failed to ensure state directory".
    static boost::asio::awaitable<std::shared_ptr<const VnixdStateInner>> create(
        config::DaemonConfig config, ServiceEndpoints endpoints, std::shared_ptr<TracingState> tracing,
        std::filesystem::path state_dir = std::filesystem::path(kStateDir));

    const config::DaemonConfig& config() const noexcept { return config_; }
    const ServiceEndpoints& endpoints() const noexcept { return endpoints_; }
    const std::filesystem::path& state_dir() const noexcept { return state_dir_; }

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
};

}  // namespace vz::state
