/*
 * Checks when and how the daemon's state directory comes into being, using a scratch directory in
 * place of the store volume. Each test creates the state with a path below the scratch root, then
 * calls ensure_state_dir and looks at the disk or at the error.
 */
#include "state/vnixd_state.hpp"

#include "logging/capture_sink.hpp"
#include "runtime/runtime.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

namespace vz::state {
namespace {

config::DaemonConfig sample_config() {
    return config::DaemonConfig(config::DaemonInnerConfig{}, ServiceEndpoints::defaults(), std::nullopt);
}

// Drops the file-type bits and keeps the permission, set-id and sticky bits, so a plain directory
// compares equal to 0755.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(VnixdState, MakesTheStateDirectoryWithParentsOnlyWhenAsked) {
    const test::ScratchDir scratch("vz-vnixd-state");
    const auto root = scratch.path() / "root";
    log::Installation logging(log::Filter(), std::make_shared<log::CaptureSink>(), false);
    rt::Runtime runtime(2);
    // The lambda is called at once, and its closure lives until the end of this full expression,
    // so the captures stay valid while block_on runs the coroutine.
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto tracing = std::make_shared<TracingState>(logging.reload_handle());
        const auto dir = root / "nix/var/veltrane";
        auto state = co_await VnixdStateInner::create(sample_config(), ServiceEndpoints::defaults(), tracing, dir);
        EXPECT_EQ(state->config().debug(), "DaemonConfig");
        // Not even the topmost missing parent exists yet: create stores the path without touching
        // the disk.
        EXPECT_FALSE(std::filesystem::exists(root)) << "the store volume may not be mounted yet";
        // With a mask of 0 nothing is taken from the requested mode, so a directory made with 0777
        // would show here. The mask belongs to the whole process and is put back right after the
        // call.
        const mode_t old_mask = ::umask(0);
        co_await state->ensure_state_dir();
        ::umask(old_mask);
        for (const auto& created : {root / "nix", root / "nix/var", dir})
            EXPECT_EQ(mode_of(created), 0755u) << created << ": 0755 whatever the file-creation mask";
        // A mode other than 0755 shows whether the second call resets an existing directory.
        std::filesystem::permissions(dir, std::filesystem::perms(0700));
        co_await state->ensure_state_dir();
        EXPECT_EQ(mode_of(dir), 0700u) << "an existing directory is left as it is";
    }());
}

TEST(VnixdState, FailsWithContextWhenTheDirectoryCannotBeMade) {
    const test::ScratchDir scratch("vz-vnixd-state-file");
    const auto& root = scratch.path();
    { std::ofstream(root / "nix") << "not a directory"; }
    log::Installation logging(log::Filter(), std::make_shared<log::CaptureSink>(), false);
    rt::Runtime runtime(2);
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        auto tracing = std::make_shared<TracingState>(logging.reload_handle());
        // "nix" is a regular file here, so no directory can be made below it.
        const auto dir = root / "nix/var/veltrane";
        auto state = co_await VnixdStateInner::create(sample_config(), ServiceEndpoints::defaults(), tracing, dir);
        try {
            co_await state->ensure_state_dir();
            ADD_FAILURE() << "created a directory below a file";
        } catch (const Error& e) {
            EXPECT_EQ(e.display(), "failed to ensure state directory");
            // At least two entries: the context message and the cause beneath it.
            EXPECT_GE(e.chain().size(), 2u);
        }
    }());
}

}  // namespace
}  // namespace vz::state
