/*
 * Builds the shared daemon state and carries out its two asynchronous jobs: making the state
 * directory and passing log directives to the TracingState it holds. Creation only stores values,
 * so a caller that needs the directory on disk must await ensure_state_dir first.
 */
#include "state/vnixd_state.hpp"

#include "logging/target.hpp"
#include "runtime/blocking.hpp"
#include "runtime/with_context.hpp"
#include "util/debug.hpp"
#include "util/directories.hpp"

#include <system_error>

namespace vz::state {
namespace {

constexpr log::Target kLog{"veltrane_zivi::state"};
// Whatever the file-creation mask: nobody but root may add files to it.
constexpr mode_t kStateDirMode = 0755;

// Takes the path by value, so the coroutine and the blocking job hold their own copies.
// File-system calls run as a blocking job to keep them off the threads that drive coroutines.
boost::asio::awaitable<void> ensure_directory(std::filesystem::path state_dir) {
    co_await rt::with_context("failed to ensure state directory",
                              rt::spawn_blocking("ensure-state-dir", [state_dir] {
                                  create_directories(state_dir, kStateDirMode);
                              }));
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<const VnixdStateInner>> VnixdStateInner::create(
    config::DaemonConfig config, ServiceEndpoints endpoints, std::shared_ptr<TracingState> tracing,
    std::filesystem::path state_dir) {
    // Rendered before config is moved into the new object.
    const auto config_debug = config.debug();
    auto entered = kLog.info_span("new", {log::field("config", config_debug)}).enter();
    co_return std::make_shared<const VnixdStateInner>(std::move(config), std::move(endpoints), std::move(tracing),
                                                      std::move(state_dir));
}

boost::asio::awaitable<void> VnixdStateInner::ensure_state_dir() const { return ensure_directory(state_dir_); }

boost::asio::awaitable<DirectivesOutcome> VnixdStateInner::replace_log_directives(
    std::vector<std::string> directives) const {
    // Rendered first, since the list is moved to the controller below. A refusal comes back as the
    // outcome; a closed channel arrives as an exception.
    const auto listed = vz::debug(directives);
    auto entered = kLog.info_span("replace_log_directives", {log::field("directives", listed)}).enter();
    co_return co_await tracing_->replace_log_directives(std::move(directives));
}

}  // namespace vz::state
