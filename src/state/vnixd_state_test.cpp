#include "state/vnixd_state.hpp"

#include "logging/capture_sink.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vz::state {
namespace {

config::DaemonConfig sample_config() {
    return config::DaemonConfig(config::DaemonInnerConfig{}, ServiceEndpoints::defaults(), std::nullopt);
}

TEST(VnixdState, CreatesTheStateDirectoryWithParents) {
    const auto root = std::filesystem::path(::testing::TempDir()) / "vnixd-state";
    std::filesystem::remove_all(root);
    log::Installation logging(log::Filter(), std::make_shared<log::CaptureSink>(), false);
    rt::Runtime runtime(2);
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto tracing = std::make_shared<TracingState>(logging.reload_handle());
        const auto dir = root / "nix/var/veltrane";
        auto creating = VnixdStateInner::create(sample_config(), ServiceEndpoints::defaults(), tracing, dir);
        auto state = co_await std::move(creating);
        EXPECT_TRUE(std::filesystem::is_directory(dir));
        // An existing directory is fine.
        auto again = VnixdStateInner::create(sample_config(), ServiceEndpoints::defaults(), tracing, dir);
        co_await std::move(again);
        EXPECT_EQ(state->config().debug(), "DaemonConfig");
    }());
}

TEST(VnixdState, FailsWithContextWhenTheDirectoryCannotBeMade) {
    const auto root = std::filesystem::path(::testing::TempDir()) / "vnixd-state-file";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    { std::ofstream(root / "nix") << "not a directory"; }
    log::Installation logging(log::Filter(), std::make_shared<log::CaptureSink>(), false);
    rt::Runtime runtime(2);
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto tracing = std::make_shared<TracingState>(logging.reload_handle());
        try {
            const auto dir = root / "nix/var/veltrane";
            auto creating = VnixdStateInner::create(sample_config(), ServiceEndpoints::defaults(), tracing, dir);
            co_await std::move(creating);
            ADD_FAILURE() << "created a directory below a file";
        } catch (const Error& e) {
            EXPECT_EQ(e.display(), "failed to ensure state directory");
            EXPECT_GE(e.chain().size(), 2u);
        }
    }());
}

}  // namespace
}  // namespace vz::state
