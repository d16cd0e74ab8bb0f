#include "command/start_nix_daemon/nix_daemon_supervisor.hpp"

#include "command/start_nix_daemon/branches.hpp"
#include "command/start_nix_daemon/nix_daemon_greeting.hpp"

#include "logging/capture_sink.hpp"
#include "logging/install.hpp"

#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"
#include "runtime/work_for.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace vz::command {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A clock the test moves on itself: the supervisor's waits end once the test
// has moved it past their moment, however fast the machine runs.
class ManualClock {
public:
    SupervisorClock clock() const {
        return SupervisorClock{[offset = offset_] { return now_of(*offset); },
                               [offset = offset_](rt::Clock::time_point moment) { return wait(offset, moment); }};
    }
    void advance(std::chrono::milliseconds by) const { *offset_ += by.count(); }

private:
    using Offset = std::atomic<std::int64_t>;
    static rt::Clock::time_point now_of(const Offset& offset) {
        return rt::Clock::time_point{} + std::chrono::milliseconds(offset.load());
    }
    static boost::asio::awaitable<void> wait(std::shared_ptr<Offset> offset, rt::Clock::time_point moment) {
        while (now_of(*offset) < moment) co_await rt::sleep(1ms);
    }
    std::shared_ptr<Offset> offset_ = std::make_shared<Offset>(0);
};

TEST(RestartBackoff, DoublesForQuickExitsAndResetsForLongLivedChildren) {
    RestartBackoff backoff;
    EXPECT_EQ(backoff.next(10ms, 0ms), 100ms);
    EXPECT_EQ(backoff.next(10ms, 100ms), 200ms);
    EXPECT_EQ(backoff.next(10ms, 8000ms), 10000ms);
    EXPECT_EQ(backoff.next(10ms, 10000ms), 10000ms);
    EXPECT_EQ(backoff.next(1500ms, 10000ms), 0ms) << "a child that stayed up restarts at once";
}

class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        socket_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }

    // A nix-daemon that logs its activation variables, its pid and what its
    // descriptor 3 is, then runs `tail`.
    void fake_daemon(std::string_view tail) {
        std::ofstream(dir_ / "nix-daemon") << "#!/bin/sh\n"
                                           << "echo \"$LISTEN_FDS $LISTEN_FDNAMES $LISTEN_PID $$ $(readlink /proc/$$/fd/3 | cut -c1-7) $*\" >> '"
                                           << (dir_ / "spawns").string() << "'\n"
                                           << tail << "\n";
        fs::permissions(dir_ / "nix-daemon", fs::perms::owner_all);
    }
    std::vector<std::string> spawns() const {
        std::ifstream in(dir_ / "spawns");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Waits until `count` children have recorded their start.
    boost::asio::awaitable<void> started(std::size_t count) const {
        co_await rt::test::wait_until([this, count] { return spawns().size() >= count; },
                                      std::to_string(count) + " children to start");
    }

    // The pid a child recorded for itself in its line.
    static pid_t pid_in(const std::string& line) {
        std::istringstream fields(line);
        std::string fds, names, listen_pid;
        pid_t pid = 0;
        fields >> fds >> names >> listen_pid >> pid;
        return pid;
    }
    // Whether the process is gone for good: killed and reaped, not a zombie.
    static bool gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH; }

    // Supervises for `run_for`, then fires the token; returns the supervisor's
    // result. With `reload`, first changes nix.conf and sends one reload (as
    // a task working for `reload_for`) once the first child has started and
    // waits for the second one to start, noting in `replaced_child_gone_`
    // whether the first one was gone by then.
    LoopResult supervise(std::chrono::milliseconds run_for, bool reload = false,
                         std::optional<uid_t> reload_for = std::nullopt) {
        return supervise_driven(run_for, [this, reload, reload_for](rt::Sender<ReloadRequest> reload_tx)
                                             -> boost::asio::awaitable<void> {
            if (!reload) co_return;
            co_await started(1);
            change_nix_conf("changed");
            co_await rt::work_for(reload_for, reload_tx.send(ReloadRequest{}));
            co_await started(2);
            replaced_child_gone_ = gone(pid_in(spawns().front()));
        });
    }

    // Supervises while `drive` sends reloads, then `run_for` longer, then
    // fires the token; returns the supervisor's result.
    LoopResult supervise_driven(std::chrono::milliseconds run_for,
                                std::function<boost::asio::awaitable<void>(rt::Sender<ReloadRequest>)> drive,
                                ReloadPacing pacing = {50ms, 2000ms, 10ms}) {
        return rt::test::run([&]() -> boost::asio::awaitable<LoopResult> {
            auto [reload_tx, reload_rx] = rt::channel<ReloadRequest>(1);
            rt::CancellationToken token;
            auto driver = rt::spawn("driver", [](rt::Sender<ReloadRequest> reload_tx, rt::CancellationToken token,
                                                 std::chrono::milliseconds run_for,
                                                 std::function<boost::asio::awaitable<void>(rt::Sender<ReloadRequest>)>
                                                     drive) -> boost::asio::awaitable<void> {
                co_await drive(std::move(reload_tx));
                co_await rt::sleep(run_for);
                token.cancel();
            }(reload_tx, token, run_for, drive));
            const NixDaemonProgram program{dir_, "/run/logger.socket", NixDaemonInputs{nix_conf_}};
            auto path = bound_path(socket_.get());
            NixDaemonSocket socket{std::move(socket_), std::move(path), replaceable_};
            auto result = co_await supervise_nix_daemon(program, std::move(socket), reload_rx, token, RestartBackoff{},
                                                        pacing);
            co_await driver.join();
            co_return result;
        }());
    }

    // What the children read as they start: a reload restarts them only once it has changed.
    void change_nix_conf(std::string_view text) const { std::ofstream(nix_conf_) << text << "\n"; }

    // Binds socket_ in the scratch directory; its path.
    fs::path bind_socket() {
        const fs::path socket_path = dir_ / "nix.sock";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(socket_.get(), 8), 0);
        return socket_path;
    }

    vz::test::ScratchDir scratch_{"vz-supervisor"};
    const fs::path dir_ = scratch_.path();
    const fs::path nix_conf_ = dir_ / "nix.conf";
    UniqueFd socket_;
    // Whether a restart may put a fresh socket at socket_'s path.
    bool replaceable_ = false;
    bool replaced_child_gone_ = false;
};

TEST_F(SupervisorTest, HandsTheSocketOverAsDescriptorThreeAndRestartsOnReload) {
    fake_daemon("exec sleep 30");
    auto result = supervise(200ms, true);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
    auto lines = spawns();
    ASSERT_EQ(lines.size(), 2u) << "one spawn, one respawn after the reload";
    EXPECT_TRUE(replaced_child_gone_) << "the replaced child is killed and reaped before the next one starts";
    for (const auto& line : lines) EXPECT_TRUE(gone(pid_in(line))) << "no child outlives the supervisor: " << line;
    for (const auto& line : lines) {
        std::istringstream fields(line);
        std::string fds, names, listen_pid, pid, fd3, option, key, value;
        fields >> fds >> names >> listen_pid >> pid >> fd3 >> option >> key >> value;
        EXPECT_EQ(fds, "1");
        EXPECT_EQ(names, "nix-daemon.socket");
        EXPECT_EQ(listen_pid, pid) << "LISTEN_PID names the child itself";
        EXPECT_EQ(fd3, "socket:");
        EXPECT_EQ(option + " " + key + " " + value, "--option json-log-path /run/logger.socket");
    }
}

// A restart a user's request asked for (their login changed nix.conf) is
// that user's work: what it logs counts against their share of the log.
// The lines that nix-daemon restarted and started again tell of a change of
// the whole machine and are the daemon's own, whoever asked. Watching the
// child and stopping it stay the daemon's.
TEST_F(SupervisorTest, ARestartAUserAskedForIsTheUsers) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging(log::Filter::parse("veltrane_zivi=debug"), sink, false);
    fake_daemon("exec sleep 30");
    supervise(200ms, true, 1000);
    using Peers = std::vector<std::optional<uid_t>>;
    EXPECT_EQ(sink->peers_of("Preparing to spawn nix-daemon"), (Peers{std::nullopt, uid_t{1000}}));
    EXPECT_EQ(sink->peers_of("Restarting the Nix daemon"), Peers{std::nullopt});
    EXPECT_EQ(sink->peers_of("Spawned nix-daemon"), (Peers{std::nullopt, std::nullopt}));
    EXPECT_EQ(sink->peers_of("Shutting down the Nix daemon"), Peers{std::nullopt});
}

TEST_F(SupervisorTest, ChildrenThatDieAtOnceAreRestartedWithABackOff) {
    fake_daemon("exit 1");
    auto result = supervise(2500ms);
    // A child may exit just as the supervision is told to end, which then
    // reports that child's status.
    EXPECT_FALSE(std::holds_alternative<Error>(result)) << std::get<Error>(result).alternate();
    // Spawns at about 0, 100, 300, 700 and 1500 ms (the next would be at
    // 3100 ms); a loaded machine may start each child late, and without the
    // back-off there would be hundreds.
    EXPECT_GE(spawns().size(), 2u);
    EXPECT_LE(spawns().size(), 5u);
}

// Sends a reload the way the configuration broker does after each change of
// `conf`: merged into one already waiting.
void reload_after_change(const rt::Sender<ReloadRequest>& reload_tx, const fs::path& conf, int change) {
    std::ofstream(conf) << change << "\n";
    reload_tx.try_send(ReloadRequest{});
}

// A burst of changes restarts nix-daemon at most once per gap, and the child
// that runs at the end has read the last change. The gap is measured on a
// clock the test moves: 40 changes 25 ms apart take a second of it however
// long the machine takes for them.
TEST_F(SupervisorTest, ReloadsThatComeBeforeTheGapHasPassedMergeAndTheLastChangeIsRead) {
    std::ofstream(nix_conf_) << "-1\n";
    std::ofstream(dir_ / "nix-daemon") << "#!/bin/sh\ncat '" << nix_conf_.string() << "' >> '"
                                       << (dir_ / "spawns").string() << "'\nexec sleep 30\n";
    fs::permissions(dir_ / "nix-daemon", fs::perms::owner_all);
    constexpr int kChanges = 40;
    const ManualClock time;
    auto result = supervise_driven(
        0ms,
        [this, time](rt::Sender<ReloadRequest> reload_tx) -> boost::asio::awaitable<void> {
            co_await started(1);
            for (int change = 0; change < kChanges; ++change) {
                reload_after_change(reload_tx, nix_conf_, change);
                time.advance(25ms);
            }
            // Time goes on until a child has read the last change.
            co_await rt::test::wait_until(
                [this, time] {
                    time.advance(10ms);
                    return spawns().back() == std::to_string(kChanges - 1);
                },
                "a child that read the last change");
        },
        ReloadPacing{300ms, 2000ms, 50ms, time.clock()});
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
    // The first spawn, at most one each 300 ms of the changes' second, and
    // the one that read the last change; without the gap, forty.
    EXPECT_GE(spawns().size(), 2u);
    EXPECT_LE(spawns().size(), 1u + 1000u / 300u + 1u);
}

// A change undone before the reloads settle (a log-in and its log-out)
// leaves what nix-daemon reads as it was: nothing is restarted. A change
// that stays restarts it.
TEST_F(SupervisorTest, AChangeUndoneBeforeTheReloadsSettleRestartsNothing) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging(log::Filter::parse("veltrane_zivi=debug"), sink, false);
    change_nix_conf("logged out");
    fake_daemon("exec sleep 30");
    const ManualClock time;
    auto result = supervise_driven(
        0ms,
        [this, time, sink](rt::Sender<ReloadRequest> reload_tx) -> boost::asio::awaitable<void> {
            co_await started(1);
            time.advance(400ms);
            change_nix_conf("logged in");
            reload_tx.try_send(ReloadRequest{});
            change_nix_conf("logged out");
            reload_tx.try_send(ReloadRequest{});
            co_await rt::test::wait_until(
                [time, sink] {
                    time.advance(10ms);
                    return sink->count("What nix-daemon reads is as it was when it started") > 0;
                },
                "the reloads to settle");
            EXPECT_EQ(spawns().size(), 1u);
            change_nix_conf("logged in");
            co_await reload_tx.send(ReloadRequest{});
            co_await rt::test::wait_until(
                [this, time] {
                    time.advance(10ms);
                    return spawns().size() >= 2;
                },
                "the restart for the change that stayed");
        },
        ReloadPacing{300ms, 2000ms, 100ms, time.clock()});
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
    EXPECT_EQ(spawns().size(), 2u);
    EXPECT_EQ(sink->count("Restarting the Nix daemon"), 1u);
}

// A change held back that may yet rewrite what nix-daemon reads (a user's
// log-out that waits for its gap while nix.conf still holds their log-in) is
// waited for: nix-daemon is compared with what it will read, not with the
// state the user already left.
TEST_F(SupervisorTest, AReloadWaitsForAChangeHeldBackBeforeItCompares) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging(log::Filter::parse("veltrane_zivi=debug"), sink, false);
    change_nix_conf("logged out");
    fake_daemon("exec sleep 30");
    const ManualClock time;
    auto held = std::make_shared<std::atomic<bool>>(true);
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto [land_tx, land_rx] = rt::channel<int>(1);
    ReloadPacing pacing{300ms, 2000ms, 100ms, time.clock()};
    pacing.held_back = [held, asked, land = std::make_shared<rt::Receiver<int>>(std::move(land_rx))] {
        return [](std::shared_ptr<std::atomic<bool>> held, std::shared_ptr<std::atomic<int>> asked,
                  std::shared_ptr<rt::Receiver<int>> land) -> boost::asio::awaitable<bool> {
            ++*asked;
            if (!*held) co_return false;
            co_await land->recv();
            co_return true;
        }(held, asked, land);
    };
    auto result = supervise_driven(
        0ms,
        [this, time, sink, held, asked, land = std::move(land_tx)](
            rt::Sender<ReloadRequest> reload_tx) -> boost::asio::awaitable<void> {
            co_await started(1);
            time.advance(400ms);
            change_nix_conf("logged in");
            reload_tx.try_send(ReloadRequest{});
            co_await rt::test::wait_until(
                [time, asked] {
                    time.advance(10ms);
                    return *asked > 0;
                },
                "the reloads to settle");
            // The log-out lands well within the bound on the wait for it.
            co_await rt::sleep(200ms);
            EXPECT_EQ(sink->count("What nix-daemon reads is as it was when it started"), 0u);
            change_nix_conf("logged out");
            reload_tx.try_send(ReloadRequest{});
            *held = false;
            co_await land.send(1);
            co_await rt::test::wait_until(
                [time, sink] {
                    time.advance(10ms);
                    return sink->count("What nix-daemon reads is as it was when it started") > 0;
                },
                "the comparison once the change landed");
        },
        std::move(pacing));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
    EXPECT_EQ(spawns().size(), 1u);
    EXPECT_EQ(sink->count("Restarting the Nix daemon"), 0u);
}

// nix-daemon takes a connection off its socket before it forks the worker
// that serves it. The one a restart replaces (here: one that takes half a
// second between the two) gets a socket of its own and is ended only once
// it has served every connection it took or that was queued for it; the
// clients that come meanwhile reach the next one at the same path.
TEST_F(SupervisorTest, ARestartLosesNoConnectionTheReplacedChildTook) {
    const fs::path socket_path = bind_socket();
    replaceable_ = true;
    change_nix_conf("first");
    std::ofstream(dir_ / "nix-daemon") << "#!/usr/bin/python3\n"
                                       << "import os, socket, struct, time\n"
                                       << "log = open('" << (dir_ / "spawns").string() << "', 'a', buffering=1)\n"
                                       << "log.write('started %d\\n' % os.getpid())\n"
                                       << "listener = socket.socket(fileno=3)\n"
                                       << "while True:\n"
                                       << "    client, _ = listener.accept()\n"
                                       << "    log.write('took %d\\n' % os.getpid())\n"
                                       << "    time.sleep(0.5)\n"
                                       << "    client.recv(16, socket.MSG_WAITALL)\n"
                                       << "    client.sendall(struct.pack('<QQQ', 0x6478696f, 0x122, 0x616c7473))\n"
                                       << "    client.close()\n";
    fs::permissions(dir_ / "nix-daemon", fs::perms::owner_all);
    // A client of nix-daemon: greets and reads the answer; what it read.
    auto client = [socket_path]() -> boost::asio::awaitable<std::size_t> {
        boost::asio::local::stream_protocol::socket socket(co_await boost::asio::this_coro::executor);
        co_await socket.async_connect(boost::asio::local::stream_protocol::endpoint(socket_path.string()),
                                      boost::asio::use_awaitable);
        std::array<unsigned char, 16> hello{0x63, 0x78, 0x69, 0x6e};
        co_await boost::asio::async_write(socket, boost::asio::buffer(hello), boost::asio::use_awaitable);
        std::array<unsigned char, 24> answer{};
        boost::system::error_code error;
        const std::size_t read = co_await boost::asio::async_read(
            socket, boost::asio::buffer(answer), boost::asio::redirect_error(boost::asio::use_awaitable, error));
        co_return read;
    };
    auto took = [this] {
        std::size_t count = 0;
        for (const auto& line : spawns()) count += line.starts_with("took");
        return count;
    };
    std::vector<std::size_t> answered;
    auto result = supervise_driven(
        0ms,
        [&](rt::Sender<ReloadRequest> reload_tx) -> boost::asio::awaitable<void> {
            // The supervisor's own greeting says the first child serves.
            co_await rt::test::wait_until([&] { return took() >= 1; }, "the first child to serve");
            auto taken = rt::spawn("client", client());
            co_await rt::test::wait_until([&] { return took() >= 2; }, "the child to take the client");
            auto queued = rt::spawn("queued client", client());
            change_nix_conf("second");
            co_await reload_tx.send(ReloadRequest{});
            auto later = rt::spawn("later client", client());
            answered.push_back((co_await taken.join()).get());
            answered.push_back((co_await queued.join()).get());
            answered.push_back((co_await later.join()).get());
        },
        ReloadPacing{0ms, 10000ms, 0ms});
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
    EXPECT_EQ(answered, (std::vector<std::size_t>{24u, 24u, 24u})) << "every client was answered in full";
    EXPECT_FALSE(fs::exists(dir_ / "nix.sock.replaced"));
    EXPECT_FALSE(fs::exists(dir_ / "nix.sock.next"));
}

// Something in the place of the fresh socket's name (here a directory) does
// not stop the restart: the running child is killed and the next one takes
// the socket it had, which stays at its path.
TEST_F(SupervisorTest, ARestartWithoutAFreshSocketKillsTheRunningChild) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging(log::Filter::parse("veltrane_zivi=info"), sink, false);
    const fs::path socket_path = bind_socket();
    replaceable_ = true;
    fs::create_directories(dir_ / "nix.sock.next" / "planted");
    fake_daemon("exec sleep 30");
    auto result = supervise(200ms, true);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
    EXPECT_EQ(spawns().size(), 2u);
    EXPECT_TRUE(replaced_child_gone_) << "killed before the next one started";
    EXPECT_EQ(sink->count("Failed to give the next nix-daemon a socket of its own"), 1u);
    EXPECT_TRUE(fs::is_socket(socket_path));
    EXPECT_FALSE(fs::exists(dir_ / "nix.sock.replaced"));
}

// Reloads never shorten the back-off of a child that exits on its own.
TEST_F(SupervisorTest, ReloadsDoNotShortenTheBackOffOfChildrenThatDieAtOnce) {
    fake_daemon("exit 1");
    // A gap longer than the test: only the pauses after exits could let a
    // reload through.
    auto result = supervise_driven(
        0ms,
        [](rt::Sender<ReloadRequest> reload_tx) -> boost::asio::awaitable<void> {
            const auto end = std::chrono::steady_clock::now() + 2500ms;
            while (std::chrono::steady_clock::now() < end) {
                reload_tx.try_send(ReloadRequest{});
                co_await rt::sleep(5ms);
            }
        },
        ReloadPacing{10000ms, 2000ms});
    EXPECT_FALSE(std::holds_alternative<Error>(result)) << std::get<Error>(result).alternate();
    // As without reloads: about 0, 100, 300, 700 and 1500 ms.
    EXPECT_GE(spawns().size(), 2u);
    EXPECT_LE(spawns().size(), 5u);
}

// A child that has not yet answered on its socket is not replaced: the
// reloads wait until it has.
TEST_F(SupervisorTest, AChildIsNotReplacedBeforeItServes) {
    const fs::path socket_path = bind_socket();
    EXPECT_EQ(bound_path(socket_.get()), socket_path);
    // Starts serving after 700 ms: answers the greeting as nix-daemon does.
    std::ofstream(dir_ / "nix-daemon") << "#!/usr/bin/python3\n"
                                       << "import socket, struct, time\n"
                                       << "log = open('" << (dir_ / "spawns").string() << "', 'a', buffering=1)\n"
                                       << "log.write('started\\n')\n"
                                       << "time.sleep(0.7)\n"
                                       << "listener = socket.socket(fileno=3)\n"
                                       << "log.write('serving\\n')\n"
                                       << "while True:\n"
                                       << "    client, _ = listener.accept()\n"
                                       << "    hello = client.recv(16, socket.MSG_WAITALL)\n"
                                       << "    log.write('greeted %x\\n' % struct.unpack('<QQ', hello)[1])\n"
                                       << "    client.sendall(struct.pack('<QQQ', 0x6478696f, 0x122, 0x616c7473))\n";
    fs::permissions(dir_ / "nix-daemon", fs::perms::owner_all);
    auto result = supervise_driven(0ms, [this](rt::Sender<ReloadRequest> reload_tx) -> boost::asio::awaitable<void> {
        co_await rt::test::wait_until([this] { return !spawns().empty(); }, "the first child");
        change_nix_conf("changed");
        co_await reload_tx.send(ReloadRequest{});
        co_await rt::test::wait_until([this] { return spawns().size() >= 4; }, "the second child");
    });
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
    const auto lines = spawns();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"started", "serving", "greeted 10a", "started"}));
}

TEST_F(SupervisorTest, AMissingProgramEndsTheSupervisor) {
    auto result = supervise(100ms);
    ASSERT_TRUE(std::holds_alternative<Error>(result));
    const auto& chain = std::get<Error>(result).chain();
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Failed to spawn Nix daemon");
    EXPECT_EQ(chain[1], "Spawning the nix-daemon");
}

TEST(LoopResult, EventPropertiesAndReturnValue) {
    using process::ExitStatus;
    EXPECT_EQ(nix_daemon_result_properties(std::monostate{}).dump(), R"({"error":null,"exit_code":null,"signal":true})");
    EXPECT_EQ(nix_daemon_result_properties(ExitStatus::from_raw(3 << 8)).dump(),
              R"({"error":null,"exit_code":3,"signal":false})");
    EXPECT_EQ(nix_daemon_result_properties(ExitStatus::from_raw(9)).dump(),
              R"({"error":null,"exit_code":null,"signal":false})");
    EXPECT_NO_THROW(finish(ExitStatus::from_raw(0)));
    EXPECT_NO_THROW(finish(std::monostate{}));
    try {
        finish(ExitStatus::from_raw(3 << 8));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.display(), "Nix daemon exit code: exit status: 3");
    }
}

// A task or job that fails ends the daemon with an error (a non-zero status
// and "exit" recorded as a failure); one that just ends does not.
TEST(Branches, AFailedTaskOrJobEndsTheWaitWithAnError) {
    auto ends = rt::test::run([]() -> boost::asio::awaitable<std::vector<BranchEnd>> {
        std::vector<BranchEnd> ends;
        auto failing = []() -> boost::asio::awaitable<void> {
            throw Error("Too many open files");
            co_return;
        };
        auto fine = []() -> boost::asio::awaitable<void> { co_return; };
        ends.push_back(co_await task_branch("config watcher", rt::spawn("failing", failing())));
        ends.push_back(co_await job_branch("Config broker", failing()));
        ends.push_back(co_await task_branch("auth worker", rt::spawn("fine", fine())));
        ends.push_back(co_await job_branch("Version check", fine()));
        co_return ends;
    }());
    ASSERT_EQ(ends.size(), 4u);
    const char* failures[] = {"The config watcher task failed: Too many open files",
                              "The Config broker task failed: Too many open files"};
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(std::holds_alternative<Error>(ends[i].result)) << ends[i].message;
        EXPECT_EQ(std::get<Error>(ends[i].result).alternate(), failures[i]);
        EXPECT_THROW(finish(std::move(ends[i].result)), Error);
    }
    EXPECT_EQ(ends[0].message, "config watcher task finished: Err(Too many open files)");
    for (std::size_t i = 2; i < 4; ++i) EXPECT_TRUE(std::holds_alternative<std::monostate>(ends[i].result));
}

}  // namespace
}  // namespace vz::command
