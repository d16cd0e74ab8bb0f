#include "wait/conf_watcher.hpp"

#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"
#include "util/scratch_dir.hpp"
#include "util/unique_fd.hpp"
#include "error/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace vz::wait {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ConfWatcherTest : public ::testing::Test {
protected:

    // Runs the watcher over dir_/nix.custom.conf, applies each step after a
    // pause of a few scans and counts the restart requests each one caused.
    std::vector<int> requests_after(std::vector<std::function<void()>> steps,
                                    std::chrono::milliseconds pause = 200ms) {
        return rt::test::run([&]() -> boost::asio::awaitable<std::vector<int>> {
            auto [reload, requests] = rt::channel<std::monostate>(1);
            rt::CancellationToken token;
            auto watcher = rt::spawn("config-watcher", watch_conf_for_changes(reload, token, dir_ / "nix.custom.conf", 20ms));
            std::vector<int> counts;
            co_await rt::sleep(100ms);
            for (auto& step : steps) {
                step();
                co_await rt::sleep(pause);
                int count = 0;
                while (requests.try_recv()) ++count;
                counts.push_back(count);
            }
            token.cancel();
            auto joined = co_await watcher.join();
            EXPECT_TRUE(joined.ok());
            co_return counts;
        }());
    }

    void write(std::string_view name, std::string_view text) { std::ofstream(dir_ / name) << text; }
    vz::test::ScratchDir scratch_{"vz-conf-watch"};
    const fs::path dir_ = scratch_.path();
};

TEST_F(ConfWatcherTest, OneRequestPerRealChangeOfTheCustomFile) {
    auto custom = dir_ / "nix.custom.conf";
    auto counts = requests_after({
        [&] { write("nix.conf", "managed = 1\n"); },  // another file: no request
        [&] { write("nix.custom.conf", "a = 1\n"); },  // created
        [&] { fs::last_write_time(custom, fs::last_write_time(custom) + 1s); },  // touched
        [&] {
            // Content changed, time kept to the nanosecond. The new text gets
            // the old time before it takes the file's place, so that no scan
            // can fall between the write and the time's restoring.
            write("nix.custom.conf.new", "b = 2\n");
            fs::last_write_time(dir_ / "nix.custom.conf.new", fs::last_write_time(custom));
            fs::rename(dir_ / "nix.custom.conf.new", custom);
        },
        [&] { fs::remove(custom); },  // deleted
    });
    EXPECT_EQ(counts, (std::vector<int>{0, 1, 1, 0, 1}));
}

TEST_F(ConfWatcherTest, ACreationBeforeTheTaskFirstRunsIsOneChange) {
    int count = rt::test::run([&]() -> boost::asio::awaitable<int> {
        auto [reload, requests] = rt::channel<std::monostate>(1);
        rt::CancellationToken token;
        auto watching = watch_conf_for_changes(reload, token, dir_ / "nix.custom.conf", 20ms);
        write("nix.custom.conf", "a = 1\n");
        auto watcher = rt::spawn("config-watcher", std::move(watching));
        auto first = co_await rt::select_biased(requests.recv(), rt::sleep(10s));
        int count = first.index() == 0 ? 1 : 0;
        co_await rt::sleep(200ms);  // ten scans: time for a second request, which must not come
        while (requests.try_recv()) ++count;
        token.cancel();
        EXPECT_TRUE((co_await watcher.join()).ok());
        co_return count;
    }());
    EXPECT_EQ(count, 1);
}

// While the process has no descriptor to spare the watch pauses; it goes on
// once there are some again.
TEST_F(ConfWatcherTest, RunningOutOfDescriptorsPausesTheWatchInsteadOfEndingIt) {
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    std::vector<UniqueFd> taken;
    auto counts = requests_after({
        [&] {
            struct rlimit low = before;
            low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 512);
            ::setrlimit(RLIMIT_NOFILE, &low);
            for (UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); fd; fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)))
                taken.push_back(std::move(fd));
        },
        [&] {
            taken.clear();
            ::setrlimit(RLIMIT_NOFILE, &before);
        },
        [&] { write("nix.custom.conf", "a = 1\n"); },
    }, 1s);
    EXPECT_EQ(counts, (std::vector<int>{0, 0, 1}));
}

TEST_F(ConfWatcherTest, EndsAtOnceWhenTheTokenFires) {
    auto counts = requests_after({});
    EXPECT_TRUE(counts.empty());
}

TEST(NotifyError, IsATypedErrorReport) {
    WatchError cause{std::make_error_code(std::errc::permission_denied), {"/etc/nix/nix.custom.conf"}};
    EXPECT_TRUE(vz::test::is_in_error_family(NotifyError(NotifyError::Kind::Event, cause)));
}

}  // namespace
}  // namespace vz::wait
