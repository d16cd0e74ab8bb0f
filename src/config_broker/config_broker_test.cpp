#include "config_broker/config_broker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "logging/capture_sink.hpp"
#include "logging/install.hpp"
#include "logging/task_context.hpp"
#include "nix_conf/feature_flags.hpp"
#include "orlimar_ivs/testing/file_client.hpp"
#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"

namespace vz::config_broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orlimar_ivs::FeatureNotice;

class ConfigBrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vz-broker-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        installation_.emplace(log::Filter::parse("veltrane_zivi=trace"), sink_, false);
    }
    void TearDown() override {
        installation_.reset();
        fs::remove_all(dir_);
    }

    nix_conf::ConfigWriter writer(std::optional<orlimar_ivs::Recorder> recorder = std::nullopt) {
        return nix_conf::ConfigWriter(config::DaemonConfig(config::DaemonInnerConfig{}, ServiceEndpoints::defaults(),
                                                           std::nullopt),
                                      dir_, dir_ / "locks", std::move(recorder), auth::AuthContext(cell_));
    }
    std::string nix_conf() const {
        std::ifstream in(dir_ / "nix.conf");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool holds_login() const {
        return nix_conf().find("extra-substituters = https://cache.tarnwick.dev\n") != std::string::npos;
    }
    // uid 1000 logs in (a static token) or out, and the broker is told so.
    boost::asio::awaitable<void> users_change(rt::Sender<auth::AuthStatus> status_tx, bool logged_in);
    std::size_t count(std::string_view message) const {
        std::size_t n = 0;
        for (const auto& record : sink_->records()) n += record.find(message) != std::string::npos;
        return n;
    }
    // Waits until `message` has been logged `times` times.
    boost::asio::awaitable<void> logged(std::string_view message, std::size_t times = 1) {
        for (int i = 0; i < 500 && count(message) < times; ++i) co_await rt::sleep(10ms);
        EXPECT_EQ(count(message), times) << message;
    }

    fs::path dir_;
    std::shared_ptr<auth::MechanismCell> cell_ =
        std::make_shared<auth::MechanismCell>(auth::AuthMechanism{auth::LoggedOut{}});
    std::shared_ptr<log::CaptureSink> sink_ = std::make_shared<log::CaptureSink>();
    std::optional<log::Installation> installation_;
};

// Feeds the loop from a real channel of notices; a closed channel is a closed notifier.
struct Notices {
    std::pair<rt::Sender<FeatureNotice>, rt::Receiver<FeatureNotice>> channel = rt::channel<FeatureNotice>(4);
    NextFeatureNotice next() {
        return [this]() -> boost::asio::awaitable<FeatureNotice> {
            auto notice = co_await channel.second.recv();
            co_return notice.value_or(FeatureNotice::Closed);
        };
    }
};

TEST_F(ConfigBrokerTest, OneReloadPerRealChangeNoopsAndLagsOnlyRewrite) {
    rt::test::run([&]() -> boost::asio::awaitable<void> {
        auto w = writer();
        EXPECT_TRUE(co_await w.write_once());  // the daemon's own write before the broker starts
        auto status_channel = rt::channel<auth::AuthStatus>(1);
        auto& status_tx = status_channel.first;
        auto& status_rx = status_channel.second;
        auto reload_channel = rt::channel<ReloadRequest>(1);
        auto& reload_tx = reload_channel.first;
        auto& reload_rx = reload_channel.second;
        Notices notices;
        rt::CancellationToken token;
        auto loop = rt::spawn("broker", run_broker(w, notices.next(), status_rx, reload_tx, token));

        // A login changes the substituter: exactly one reload.
        auto mechanism = auth::AuthMechanism{auth::StaticToken::create(Url::parse("https://api.tarnwick.dev"), "tok")};
        cell_->replace(std::move(mechanism));
        co_await status_tx.send(auth::AuthStatus::Authenticated);
        EXPECT_TRUE((co_await rt::timeout(5s, reload_rx.recv())).has_value());
        EXPECT_NE(nix_conf().find("extra-substituters = https://cache.tarnwick.dev\n"), std::string::npos);
        co_await logged("New auth status");
        EXPECT_EQ(count("status: Some(Authenticated)"), 1U);

        // The same state again, a lagged notice and a change notice: no-ops, no reload.
        co_await status_tx.send(auth::AuthStatus::Authenticated);
        co_await logged("Config broker woke up, but the change was a noop", 1);
        co_await notices.channel.first.send(FeatureNotice::Lagged);
        co_await logged("Config broker woke up, but the change was a noop", 2);
        co_await notices.channel.first.send(FeatureNotice::Changed);
        co_await logged("Config broker woke up, but the change was a noop", 3);
        EXPECT_FALSE(reload_rx.try_recv().has_value());

        // A logout with nobody taking reloads: logged, and the broker goes on.
        reload_rx.close();
        cell_->replace(auth::AuthMechanism{auth::LoggedOut{}});
        co_await status_tx.send(auth::AuthStatus::Anonymous);
        co_await logged("Failed to reload the daemon");
        EXPECT_EQ(count("e: channel closed"), 1U);
        EXPECT_NE(nix_conf().find("extra-substituters = https://install.veltrane.systems\n"), std::string::npos);

        // Only a closed notifier ends it.
        co_await notices.channel.first.send(FeatureNotice::Closed);
        co_await rt::timeout(5s, loop.join());
        EXPECT_EQ(count("Terminating the config broker task because the feature change notifier hung up."), 1U);
    }());
}

// Changes that come while a restart is already waiting merge into it: the
// broker never waits for nix-daemon's supervisor, and the restart that waits
// starts a nix-daemon that reads the last of them.
TEST_F(ConfigBrokerTest, ChangesWhileARestartWaitsMergeIntoIt) {
    rt::test::run([&]() -> boost::asio::awaitable<void> {
        auto w = writer();
        EXPECT_TRUE(co_await w.write_once());
        auto [status_tx, status_rx] = rt::channel<auth::AuthStatus>(1);
        auto [reload_tx, reload_rx] = rt::channel<ReloadRequest>(1);
        Notices notices;
        rt::CancellationToken token;
        auto loop = rt::spawn("broker", run_broker(w, notices.next(), status_rx, reload_tx, token));

        const auto logged_in = [&] {
            cell_->replace(auth::AuthMechanism{auth::StaticToken::create(Url::parse("https://api.tarnwick.dev"), "tok")});
            return auth::AuthStatus::Authenticated;
        };
        const auto logged_out = [&] {
            cell_->replace(auth::AuthMechanism{auth::LoggedOut{}});
            return auth::AuthStatus::Anonymous;
        };
        // Nobody takes the reloads meanwhile.
        for (int i = 0; i < 3; ++i) {
            co_await rt::timeout(5s, status_tx.send(logged_in()));
            co_await rt::timeout(5s, status_tx.send(logged_out()));
        }
        co_await rt::timeout(5s, status_tx.send(logged_in()));
        co_await logged("New auth status", 7);
        co_await rt::test::wait_until(
            [&] { return nix_conf().find("extra-substituters = https://cache.tarnwick.dev\n") != std::string::npos; },
            "nix.conf of the last change");
        EXPECT_TRUE(reload_rx.try_recv().has_value());
        EXPECT_FALSE(reload_rx.try_recv().has_value()) << "one restart waits for all seven changes";
        EXPECT_EQ(count("Failed to reload the daemon"), 0U);

        token.cancel();
        co_await rt::timeout(5s, loop.join());
    }());
}

// Sends `count` statuses to the broker as a task working for `peer`.
boost::asio::awaitable<void> send_statuses(rt::Sender<auth::AuthStatus> tx, int count) {
    for (int i = 0; i < count; ++i) co_await tx.send(auth::AuthStatus::Authenticated);
}

boost::asio::awaitable<void> ConfigBrokerTest::users_change(rt::Sender<auth::AuthStatus> status_tx, bool logged_in) {
    if (logged_in)
        cell_->replace(auth::AuthMechanism{auth::StaticToken::create(Url::parse("https://api.tarnwick.dev"), "tok")});
    else
        cell_->replace(auth::AuthMechanism{auth::LoggedOut{}});
    co_await rt::spawn_for(1000, "conn", send_statuses(std::move(status_tx), 1)).join();
}

// A change a user's login caused is applied for that user: the flags it
// reads are recorded as the user's, within the user's rate; the daemon's own
// changes read them as the daemon's, unlimited.
TEST_F(ConfigBrokerTest, TheFlagLookupsOfAUsersChangeAreTheUsers) {
    orlimar_ivs::testing::FileClient telemetry(dir_ / "telemetry");
    constexpr int kUsers = 80;
    constexpr int kOwn = 10;
    const auto start = std::chrono::steady_clock::now();
    rt::test::run([&]() -> boost::asio::awaitable<void> {
        const orlimar_ivs::Json flags{{nix_conf::kProvenanceFlag, nullptr}};
        co_await telemetry.run(flags, [&](orlimar_ivs::Recorder recorder) -> boost::asio::awaitable<void> {
            const auto w = writer(recorder);
            auto status_channel = rt::channel<auth::AuthStatus>(1);
            auto reload_channel = rt::channel<ReloadRequest>(kUsers + kOwn + 1);
            Notices notices;
            rt::CancellationToken token;
            auto loop = rt::spawn("broker", run_broker(w, notices.next(), status_channel.second,
                                                       reload_channel.first, token));
            co_await rt::spawn_for(65534, "conn", send_statuses(status_channel.first, kUsers)).join();
            co_await send_statuses(status_channel.first, kOwn);
            { auto gone = std::move(status_channel.first); }
            co_await rt::timeout(5s, loop.join());
        });
    }());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const std::size_t called = telemetry.events("$feature_flag_called").size();
    // Each pass reads the flag at least once.
    EXPECT_GE(called, static_cast<std::size_t>(kOwn) + 1);
    EXPECT_LE(called, 30u + static_cast<std::size_t>(seconds.count()) + kOwn) << seconds.count() << " s";
}

// A change a user's login caused is applied for that user, but the line that
// nix.conf was written tells of a change of the whole machine: the daemon's
// own, whoever asked.
TEST_F(ConfigBrokerTest, TheLineThatNixConfWasWrittenIsTheDaemonsWhoeverAsked) {
    rt::test::run([&]() -> boost::asio::awaitable<void> {
        auto w = writer();
        auto status_channel = rt::channel<auth::AuthStatus>(1);
        auto reload_channel = rt::channel<ReloadRequest>(2);
        Notices notices;
        rt::CancellationToken token;
        auto loop = rt::spawn("broker", run_broker(w, notices.next(), status_channel.second, reload_channel.first, token));
        // The first pass writes nix.conf, the second changes nothing.
        co_await rt::spawn_for(1000, "conn", send_statuses(status_channel.first, 2)).join();
        co_await logged("Config broker woke up, but the change was a noop");
        { auto gone = std::move(status_channel.first); }
        co_await rt::timeout(5s, loop.join());
    }());
    using Peers = std::vector<std::optional<uid_t>>;
    EXPECT_EQ(sink_->peers_of("Writing the Veltrane managed Nix configuration"), Peers{std::nullopt});
    EXPECT_EQ(sink_->peers_of("Config broker woke up, but the change was a noop"), Peers{uid_t{1000}});
}

// A user's changes within the gap after the last write a user's change made
// wait for its end: one that nix.conf already holds writes nothing, and a
// change of root's is written at once, taking the waiting one with it.
constexpr std::string_view kWriting = "Writing the Veltrane managed Nix configuration";
constexpr std::string_view kWaits = "A user's change waits for the end of the gap";

// Whether `pending` is up: a wait for it to go down does not end at once.
boost::asio::awaitable<bool> raised(std::shared_ptr<UsersWritePending> pending) {
    auto woke = co_await rt::select_biased(UsersWritePending::lowered(std::move(pending)), rt::sleep(50ms));
    co_return woke.index() == 1;
}

TEST_F(ConfigBrokerTest, AUsersChangesWithinTheGapWaitButRootsNeverDo) {
    rt::test::run([&]() -> boost::asio::awaitable<void> {
        auto w = writer();
        EXPECT_TRUE(co_await w.write_once());
        auto [status_tx, status_rx] = rt::channel<auth::AuthStatus>(1);
        auto [reload_tx, reload_rx] = rt::channel<ReloadRequest>(8);
        Notices notices;
        rt::CancellationToken token;
        auto pending = std::make_shared<UsersWritePending>();
        auto loop =
            rt::spawn("broker", run_broker(w, notices.next(), status_rx, reload_tx, token, nullptr, 1h, pending));

        // The user's first change is written at once.
        co_await users_change(status_tx, true);
        co_await rt::test::wait_until([&] { return holds_login(); }, "the user's first change");
        EXPECT_FALSE(co_await raised(pending));
        // Its next ones wait: away from what nix.conf holds, back to it
        // (nothing to write), and away again. Meanwhile nix.conf may yet be
        // rewritten.
        co_await users_change(status_tx, false);
        co_await logged(kWaits, 1);
        EXPECT_TRUE(co_await raised(pending));
        co_await users_change(status_tx, true);
        co_await logged("Config broker woke up, but the change was a noop");
        EXPECT_TRUE(co_await raised(pending));
        co_await users_change(status_tx, false);
        co_await logged(kWaits, 2);
        EXPECT_TRUE(holds_login());
        EXPECT_EQ(count(kWriting), 2U);
        // Root's change is written at once, with the user's that waited.
        co_await status_tx.send(auth::AuthStatus::Anonymous);
        co_await rt::test::wait_until([&] { return !holds_login(); }, "root's change");
        EXPECT_FALSE(co_await raised(pending));
        std::size_t reloads = 0;
        co_await rt::test::wait_until([&] {
            while (reload_rx.try_recv()) ++reloads;
            return reloads >= 2;
        }, "a restart for each write");
        EXPECT_EQ(count(kWriting), 3U);
        EXPECT_EQ(reloads, 2U);
        token.cancel();
        co_await rt::timeout(5s, loop.join());
    }());
}

// The last of a user's changes is never lost: it is written at the gap's end.
// Until then nix.conf may yet change, and so it may until the end of a gap
// whose changes it already held.
TEST_F(ConfigBrokerTest, AUsersChangeThatWaitsIsWrittenAtTheGapsEnd) {
    rt::test::run([&]() -> boost::asio::awaitable<void> {
        auto w = writer();
        EXPECT_TRUE(co_await w.write_once());
        auto [status_tx, status_rx] = rt::channel<auth::AuthStatus>(1);
        auto [reload_tx, reload_rx] = rt::channel<ReloadRequest>(8);
        Notices notices;
        rt::CancellationToken token;
        auto pending = std::make_shared<UsersWritePending>();
        auto loop =
            rt::spawn("broker", run_broker(w, notices.next(), status_rx, reload_tx, token, nullptr, 2s, pending));
        co_await users_change(status_tx, true);
        co_await rt::test::wait_until([&] { return holds_login(); }, "the user's first change");
        co_await users_change(status_tx, false);
        co_await logged(kWaits);
        // Up until the change that waited is written.
        EXPECT_TRUE(co_await UsersWritePending::lowered(pending));
        EXPECT_FALSE(holds_login());
        EXPECT_EQ(count(kWriting), 3U);
        // A change within the next gap that nix.conf already holds writes
        // nothing, and what is on disk may yet change until the gap's end.
        co_await users_change(status_tx, true);
        co_await logged(kWaits, 2);
        co_await users_change(status_tx, false);
        co_await logged("Config broker woke up, but the change was a noop");
        EXPECT_TRUE(co_await UsersWritePending::lowered(pending));
        EXPECT_FALSE(holds_login());
        EXPECT_EQ(count(kWriting), 3U);
        token.cancel();
        co_await rt::timeout(5s, loop.join());
    }());
}

// What a user's change did to the machine's files, and its failure, are the
// daemon's own lines, beyond any user's share of the log.
TEST_F(ConfigBrokerTest, WhatAUsersChangeDidToTheFilesAndItsFailureAreTheDaemonsLines) {
    rt::test::run([&]() -> boost::asio::awaitable<void> {
        fs::create_directories(dir_);
        std::ofstream(dir_ / "nix.conf") << "# root's own\n";
        auto w = writer();
        auto [status_tx, status_rx] = rt::channel<auth::AuthStatus>(1);
        auto [reload_tx, reload_rx] = rt::channel<ReloadRequest>(8);
        Notices notices;
        rt::CancellationToken token;
        auto loop = rt::spawn("broker", run_broker(w, notices.next(), status_rx, reload_tx, token, nullptr, 0s));
        co_await rt::spawn_for(1000, "conn", send_statuses(status_tx, 1)).join();
        co_await logged("was not created by veltrane-zivi. Backing up");
        co_await rt::test::wait_until([&] { return nix_conf().find("extra-substituters = ") != std::string::npos; },
                                      "the managed nix.conf");
        // A file where the directory should be: the write fails.
        fs::remove_all(dir_);
        fs::create_directories(dir_.parent_path());
        std::ofstream(dir_) << "a file where the directory should be";
        cell_->replace(auth::AuthMechanism{auth::StaticToken::create(Url::parse("https://api.tarnwick.dev"), "tok")});
        co_await rt::spawn_for(1000, "conn", send_statuses(status_tx, 1)).join();
        co_await logged("failed to write out the new Nix configuration");
        token.cancel();
        co_await rt::timeout(5s, loop.join());
        fs::remove(dir_);
    }());
    using Peers = std::vector<std::optional<uid_t>>;
    EXPECT_EQ(sink_->peers_of("was not created by veltrane-zivi. Backing up"), Peers{std::nullopt});
    EXPECT_EQ(sink_->peers_of("failed to write out the new Nix configuration"), Peers{std::nullopt});
}

TEST_F(ConfigBrokerTest, EndsWhenTheStatusSenderHangsUpOrTheTokenFires) {
    rt::test::run([&]() -> boost::asio::awaitable<void> {
        auto w = writer();
        auto reload_channel = rt::channel<ReloadRequest>(1);
        auto& reload_tx = reload_channel.first;
        Notices notices;
        {
            auto status_channel = rt::channel<auth::AuthStatus>(1);
            auto& status_tx = status_channel.first;
            auto& status_rx = status_channel.second;
            rt::CancellationToken token;
            auto loop = rt::spawn("broker", run_broker(w, notices.next(), status_rx, reload_tx, token));
            { auto gone = std::move(status_tx); }  // the authentication worker goes away
            co_await rt::timeout(5s, loop.join());
            EXPECT_EQ(count("status: None"), 1U);
            EXPECT_EQ(count("Terminating the config broker task because the auth status sender hung up."), 1U);
        }
        // Cancellation wins over a waiting status, which is then never read.
        auto status_channel = rt::channel<auth::AuthStatus>(1);
        auto& status_tx = status_channel.first;
        auto& status_rx = status_channel.second;
        rt::CancellationToken token;
        token.cancel();
        co_await status_tx.send(auth::AuthStatus::Authenticated);
        co_await rt::timeout(5s, run_broker(w, notices.next(), status_rx, reload_tx, token));
        EXPECT_TRUE(status_rx.try_recv().has_value());
        EXPECT_FALSE(fs::exists(dir_ / "nix.conf"));
    }());
}

TEST_F(ConfigBrokerTest, ANoticeAndAStatusWaitingTogetherGiveTwoPasses) {
    rt::test::run([&]() -> boost::asio::awaitable<void> {
        auto w = writer();
        EXPECT_TRUE(co_await w.write_once());
        auto status_channel = rt::channel<auth::AuthStatus>(1);
        auto reload_channel = rt::channel<ReloadRequest>(1);
        Notices notices;
        rt::CancellationToken token;
        co_await notices.channel.first.send(FeatureNotice::Changed);
        co_await status_channel.first.send(auth::AuthStatus::Anonymous);
        auto loop = rt::spawn("broker", run_broker(w, notices.next(), status_channel.second, reload_channel.first,
                                                   token));
        co_await logged("Config broker woke up, but the change was a noop", 2);
        EXPECT_EQ(count("New auth status"), 1U);
        token.cancel();
        co_await rt::timeout(5s, loop.join());
    }());
}

TEST_F(ConfigBrokerTest, AFailedWriteIsLoggedAndTheBrokerGoesOn) {
    rt::test::run([&]() -> boost::asio::awaitable<void> {
        fs::create_directories(dir_.parent_path());
        std::ofstream(dir_) << "a file where the directory should be";
        auto w = writer();
        auto status_channel = rt::channel<auth::AuthStatus>(1);
        auto& status_tx = status_channel.first;
        auto& status_rx = status_channel.second;
        auto reload_channel = rt::channel<ReloadRequest>(1);
        auto& reload_tx = reload_channel.first;
        auto& reload_rx = reload_channel.second;
        Notices notices;
        rt::CancellationToken token;
        auto loop = rt::spawn("broker", run_broker(w, notices.next(), status_rx, reload_tx, token));
        co_await status_tx.send(auth::AuthStatus::Anonymous);
        co_await logged("failed to write out the new Nix configuration");
        EXPECT_EQ(count("e: failed to ensure nix conf directory existence"), 1U);
        fs::remove(dir_);
        co_await status_tx.send(auth::AuthStatus::Anonymous);
        EXPECT_TRUE((co_await rt::timeout(5s, reload_rx.recv())).has_value());
        token.cancel();
        co_await rt::timeout(5s, loop.join());
    }());
}

}  // namespace
}  // namespace vz::config_broker
