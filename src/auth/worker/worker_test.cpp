#include "auth/worker/worker.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_state.hpp"
#include "auth/worker/testing/worker_rig.hpp"
#include "logging/capture_sink.hpp"
#include "logging/install.hpp"
#include "logging/target.hpp"
#include "logging/task_context.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"
#include "runtime/work_for.hpp"
#include "util/scratch_dir.hpp"
#include "util/unique_fd.hpp"

namespace vz::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeService;

std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A GitHub Actions login on the fake service.
AuthMechanism github_login(orlimar_ivs::Recorder recorder, const Url& base) {
    return AuthMechanism{GithubAction::create(std::move(recorder), base, base.join("/github/idtoken?api-version=2.0"),
                                              SecretString(std::string("req-token")))};
}

// A GCP login whose metadata server is the fake service.
AuthMechanism gcp_login(orlimar_ivs::Recorder recorder, const Url& base) {
    return AuthMechanism{GcpAuth::create("trn:x", base, recorder, AuthIntent::UserDriven,
                                         "http://127.0.0.1:" + std::to_string(base.port().value()))};
}

// What `login` threw, or "" when it succeeded.
boost::asio::awaitable<std::string> failure_of(boost::asio::awaitable<void> login) {
    try {
        co_await std::move(login);
    } catch (const Error& e) {
        co_return e.display();
    }
    co_return "";
}

const testing::AcceptTokens accept_static_and_github = [](FakeService& service) {
    service.accept("good", FakeService::owner_json("ann"));
    service.accept(service.github_id_token, FakeService::owner_json("ann"));
};

// What the state file holds after a GitHub Actions login on the fake service.
std::string github_state_file(const Url& base) {
    return R"({"method":"GitHubAction","state":{"id_token_url":")" +
           base.join("/github/idtoken?api-version=2.0").as_str() + R"(","id_token_token":"req-token"}})";
}

// Per login in the state file: what the file holds (given the fake service's
// address) and the mechanism and token in force once the worker restored it.
struct RestoredLogin {
    std::function<std::string(const Url&)> state_file;
    std::string mechanism;
    std::string token;
};

std::vector<RestoredLogin> restored_logins() {
    return {
        {[](const Url&) { return std::string(R"({"state":{},"method":"StaticToken"})"); }, "static-token", "good"},
        {github_state_file, "github", "github-id-token"},
    };
}

class WorkerTest : public ::testing::Test {
protected:

    // Runs `body` with a fake service, a telemetry client, the daemon state
    // and a started worker whose status channel the body receives from.
    // `prepare` sets the fake service up further before the worker starts.
    template <class Body>
    void with_worker(Body body, std::function<void(FakeService&)> prepare = {}) {
        const testing::AcceptTokens accept_good = [&](FakeService& service) {
            service.accept("good", FakeService::owner_json("ann"));
            if (prepare) prepare(service);
        };
        testing::run_with_auth_worker(dir_, accept_good, testing::StatusUpdates::ToBody,
                                      [&](testing::RunningWorker& worker) {
                                          return body(worker.service, worker.context, *worker.status);
                                      });
    }

    using RestoredBody =
        std::function<boost::asio::awaitable<void>(testing::RunningWorker&, RestoredLogin, std::string)>;

    // Runs the worker once per login of restored_logins(), each time in a
    // fresh state directory whose state file holds the login and whose token
    // file holds "good"; `prepare` sets the fake service up further. The body
    // gets the login and what the state file holds.
    void with_each_restored_login(const RestoredBody& body, std::function<void(FakeService&)> prepare = {}) {
        for (const RestoredLogin& login : restored_logins()) {
            SCOPED_TRACE(login.mechanism);
            fs::remove_all(dir_);
            fs::create_directories(dir_);
            std::string state_file;
            const testing::AcceptTokens restore = [&](FakeService& service) {
                accept_static_and_github(service);
                if (prepare) prepare(service);
                state_file = login.state_file(service.base());
                std::ofstream(dir_ / "auth_state.json") << state_file;
                std::ofstream(dir_ / "token") << "good";
            };
            testing::run_with_auth_worker(dir_, restore, testing::StatusUpdates::ToBody,
                                          [&](testing::RunningWorker& worker) { return body(worker, login, state_file); });
        }
    }

    // Runs the worker with a GitHub Actions login in the state file (and
    // "good" in the token file) whose id-token endpoint answers `id_token`;
    // the body starts once the restore has asked for its id token.
    void while_the_restore_fetches(FakeService::Reply id_token,
                                   std::function<boost::asio::awaitable<void>(testing::RunningWorker&)> body) {
        const testing::AcceptTokens restore = [&](FakeService& service) {
            accept_static_and_github(service);
            service.override_reply(std::string(FakeService::kGithubPath), id_token);
            std::ofstream(dir_ / "auth_state.json") << github_state_file(service.base());
            std::ofstream(dir_ / "token") << "good";
        };
        testing::run_with_auth_worker(dir_, restore, testing::StatusUpdates::Drained,
                                      [&](testing::RunningWorker& worker) -> boost::asio::awaitable<void> {
            co_await rt::test::wait_until(
                [&] { return !worker.service.requests(std::string(FakeService::kGithubPath)).empty(); },
                "the restore's id-token request");
            co_await body(worker);
        });
    }

    // A state file that keeps the worker from its optimistic AWS attempt.
    void logged_out_state_file() { std::ofstream(dir_ / "auth_state.json") << R"({"method":"LoggedOut"})"; }

    vz::test::ScratchDir scratch_{"vz-auth"};
    const fs::path dir_ = scratch_.path();
};

TEST_F(WorkerTest, StaticTokenLoginStoresTokenNetrcAndStateThenLogOutRemovesThem) {
    logged_out_state_file();
    with_worker([&](FakeService& service, AuthContext& context,
                    rt::Receiver<AuthStatus>& status) -> boost::asio::awaitable<void> {
        EXPECT_TRUE(context.get_method().is_logged_out());
        AuthMechanism token{StaticToken::create(service.base(), "good")};
        co_await context.log_in_with_method(std::move(token));
        EXPECT_EQ(context.get_method().name(), "static-token");
        EXPECT_EQ(co_await status.recv(), AuthStatus::Authenticated);
        EXPECT_EQ(read(dir_ / "token"), "good");
        EXPECT_EQ(mode_of(dir_ / "token"), 0600u);
        EXPECT_NE(read(dir_ / "netrc").find("good"), std::string::npos);
        // The state file follows the reply; the refresh after the request
        // sends Authenticated again once it is written.
        EXPECT_EQ(co_await status.recv(), AuthStatus::Authenticated);
        EXPECT_EQ(read(dir_ / "auth_state.json"), "{\n  \"method\": \"StaticToken\",\n  \"state\": {}\n}");

        // Whoever is told about the log-out already sees it in force.
        auto logout = rt::spawn("logout", context.clear_method_and_logout());
        EXPECT_EQ(co_await status.recv(), AuthStatus::Anonymous);
        EXPECT_TRUE(context.get_method().is_logged_out());
        co_await logout.join();
        EXPECT_FALSE(fs::exists(dir_ / "token"));
        EXPECT_EQ(read(dir_ / "netrc").find("good"), std::string::npos);
        for (int i = 0; i < 100 && read(dir_ / "auth_state.json").find("LoggedOut") == std::string::npos; ++i)
            co_await rt::sleep(10ms);
        EXPECT_EQ(read(dir_ / "auth_state.json"), "{\n  \"method\": \"LoggedOut\"\n}");
    });
}

// The names moved into `dir` so far, in order, as a watch on it saw them.
std::vector<std::string> moved_in(int watch) {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0) names.emplace_back(event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return names;
}

// A login is recorded whole (token and state) before any of its files
// changes, so that a stop at any point is settled at the next start; the
// netrc gets the token before the token file, so that the status never says
// logged in while the netrc has no token.
TEST_F(WorkerTest, ALoginIsRecordedWholeBeforeItsFilesChange) {
    logged_out_state_file();
    with_worker([&](FakeService& service, AuthContext& context,
                    rt::Receiver<AuthStatus>& status) -> boost::asio::awaitable<void> {
        const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        EXPECT_GE(::inotify_add_watch(watch.get(), dir_.c_str(), IN_MOVED_TO), 0);
        // The start-up's own netrc writes are over once the directory is quiet.
        for (int quiet = 0, i = 0; quiet < 30 && i < 500; ++i) {
            co_await rt::sleep(10ms);
            quiet = moved_in(watch.get()).empty() ? quiet + 1 : 0;
        }
        co_await context.log_in_with_method(AuthMechanism{StaticToken::create(service.base(), "good")});
        EXPECT_EQ(co_await status.recv(), AuthStatus::Authenticated);
        std::vector<std::string> order = moved_in(watch.get());
        order.resize(std::min<std::size_t>(order.size(), 4));  // later refreshes write the token again
        EXPECT_EQ(order, (std::vector<std::string>{"login_change", "netrc", "token", "auth_state.json"}));
        EXPECT_FALSE(fs::exists(dir_ / "login_change"));
    });
}

TEST_F(WorkerTest, RefusedTokenIsRejectedWithoutRetryAndKeepsThePreviousLogin) {
    logged_out_state_file();
    with_worker([&](FakeService& service, AuthContext& context, rt::Receiver<AuthStatus>&) -> boost::asio::awaitable<void> {
        AuthMechanism bad{StaticToken::create(service.base(), "bad")};
        std::string message;
        try {
            co_await context.log_in_with_method(std::move(bad));
        } catch (const Error& e) {
            message = e.display();
        }
        EXPECT_EQ(message, "Login failure: Permanent authentication mechanism error");
        EXPECT_TRUE(context.get_method().is_logged_out());
        EXPECT_EQ(service.requests("/token/status").size(), 1u);
        EXPECT_EQ(read(dir_ / "auth_state.json"), R"({"method":"LoggedOut"})");
        EXPECT_FALSE(fs::exists(dir_ / "token"));
    });
}

TEST_F(WorkerTest, RestartRestoresTheLoginFromTheStateFileWithoutRewritingIt) {
    with_each_restored_login([&](testing::RunningWorker& worker, RestoredLogin login,
                                 std::string state_file) -> boost::asio::awaitable<void> {
        EXPECT_EQ(co_await worker.status->recv(), AuthStatus::Authenticated);
        for (int i = 0; i < 100 && worker.context.get_method().name() != login.mechanism; ++i) co_await rt::sleep(10ms);
        EXPECT_EQ(worker.context.get_method().name(), login.mechanism);
        EXPECT_EQ(read(dir_ / "auth_state.json"), state_file);
        EXPECT_EQ(read(dir_ / "token"), login.token);
    });
}

// A GitHub Actions login restored at start-up whose id-token endpoint accepts
// and never answers holds no login sent meanwhile: the worker never waits for
// an address a user chose.
TEST_F(WorkerTest, AHangingIdTokenEndpointOfTheRestoredLoginHoldsNoLaterLogin) {
    while_the_restore_fetches(FakeService::Reply{.kind = FakeService::Reply::Kind::Hang},
                              [&](testing::RunningWorker& worker) -> boost::asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        co_await worker.context.log_in_with_method(AuthMechanism{StaticToken::create(worker.service.base(), "good")});
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(worker.context.get_method().name(), "static-token");
        EXPECT_EQ(read(dir_ / "token"), "good");
        co_await rt::test::wait_until([&] { return read(dir_ / "auth_state.json").find("StaticToken") != std::string::npos; },
                                      "the new login's state file");
    });
}

// A login refused while the restored login still fetches changes nothing:
// the restore lands as if the login had never come.
TEST_F(WorkerTest, ALoginRefusedWhileTheRestoreFetchesLeavesTheRestoreToLand) {
    const FakeService::Reply slow{.body = R"({"value":"github-id-token"})", .delay = 1500ms};
    while_the_restore_fetches(slow, [&](testing::RunningWorker& worker) -> boost::asio::awaitable<void> {
        FakeService& service = worker.service;
        EXPECT_THROW(co_await worker.context.log_in_with_method(AuthMechanism{StaticToken::create(service.base(), "bad")}),
                     Error);
        co_await rt::test::wait_until([&] { return worker.context.get_method().name() == "github"; },
                                      "the restored login in force");
        co_await rt::test::wait_until([&] { return read(dir_ / "token") == service.github_id_token; },
                                      "the restored login's token");
        EXPECT_EQ(read(dir_ / "auth_state.json"), github_state_file(service.base()));
    });
}

TEST_F(WorkerTest, AnUnreadableTokenAfterATransientFailureNamesTheKindPlainly) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging(log::Filter::parse("veltrane_zivi=info"), sink, false);
    const auto lines = [&] {
        std::vector<std::string> found;
        for (const auto& record : sink->records())
            if (record.find("Failed to load the current token") != std::string::npos) found.push_back(record);
        return found;
    };
    // The restored login's checks answer what does not read; the token file cannot be read.
    const testing::AcceptTokens restore = [&](FakeService& service) {
        accept_static_and_github(service);
        service.override_reply(std::string(FakeService::kStatusPath), FakeService::Reply{.body = "<html>maintenance</html>"});
        std::ofstream(dir_ / "auth_state.json") << github_state_file(service.base());
        fs::create_directory(dir_ / "token");
    };
    testing::run_with_auth_worker(dir_, restore, testing::StatusUpdates::Drained,
                                  [&](testing::RunningWorker&) -> boost::asio::awaitable<void> {
        co_await rt::test::wait_until([&] { return !lines().empty(); }, "the netrc rendered after the failure");
    });
    for (const auto& record : lines())
        EXPECT_NE(record.find("rendering the netrc with a Transient token validation error."), std::string::npos)
            << record;
}

// What a login leaves in the state directory: the token file, whether the
// netrc hands out "good", the state file and the mechanism in force.
struct LoginInForce {
    std::string token;
    bool netrc_has_good;
    std::string state_file;
    std::string mechanism;
    bool operator==(const LoginInForce&) const = default;
};

// A refused login, the user's or root's, leaves the login in force exactly
// as it was: the netrc keeps its token.
TEST_F(WorkerTest, ARefusedLoginLeavesTheLoginInForceAsItWas) {
    logged_out_state_file();
    with_worker([&](FakeService& service, AuthContext& context,
                    rt::Receiver<AuthStatus>& status) -> boost::asio::awaitable<void> {
        const auto in_force = [&] {
            return LoginInForce{read(dir_ / "token"), read(dir_ / "netrc").find("password good") != std::string::npos,
                                read(dir_ / "auth_state.json"), context.get_method().name()};
        };
        co_await context.log_in_with_method(AuthMechanism{StaticToken::create(service.base(), "good")});
        EXPECT_EQ(co_await status.recv(), AuthStatus::Authenticated);
        EXPECT_EQ(co_await status.recv(), AuthStatus::Authenticated);  // the refresh after the login
        const LoginInForce before = in_force();
        EXPECT_TRUE(before.netrc_has_good);
        for (std::optional<uid_t> requester : {std::optional<uid_t>(65534), std::optional<uid_t>()}) {
            const std::string failure = co_await failure_of(
                context.log_in_with_method(AuthMechanism{StaticToken::create(service.base(), "typo")}, requester));
            EXPECT_EQ(failure, "Login failure: Permanent authentication mechanism error");
            EXPECT_EQ(in_force(), before);
        }
    });
}

// A log-out that cannot erase the login answers why, and the login stays
// wholly in force: the token file, the netrc's token, the state file.
TEST_F(WorkerTest, ALogOutThatCannotEraseAnswersWhyAndKeepsTheLoginWhole) {
    for (const char* blocked : {"netrc", "auth_state.json"}) {
        SCOPED_TRACE(blocked);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        logged_out_state_file();
        testing::run_with_auth_worker(dir_, accept_static_and_github, testing::StatusUpdates::Drained,
                                      [&](testing::RunningWorker& worker) -> boost::asio::awaitable<void> {
            co_await worker.context.log_in_with_method(AuthMechanism{StaticToken::create(worker.service.base(), "good")});
            co_await rt::test::wait_until([&] { return read(dir_ / "auth_state.json").find("StaticToken") != std::string::npos; },
                                          "the login's state file");
            const std::string state_file = read(dir_ / "auth_state.json");
            // A directory cannot be replaced by a file.
            fs::remove(dir_ / blocked);
            fs::create_directory(dir_ / blocked);
            const std::string failure = co_await failure_of(worker.context.clear_method_and_logout());
            EXPECT_TRUE(failure.starts_with("the login could not be erased: ")) << failure;
            EXPECT_EQ(read(dir_ / "token"), "good");
            EXPECT_EQ(worker.context.get_method().name(), "static-token");
            if (std::string(blocked) == "netrc") EXPECT_EQ(read(dir_ / "auth_state.json"), state_file);
            if (std::string(blocked) == "auth_state.json")
                EXPECT_NE(read(dir_ / "netrc").find("password good"), std::string::npos);

            fs::remove(dir_ / blocked);
            EXPECT_EQ(co_await failure_of(worker.context.clear_method_and_logout()), "");
            EXPECT_FALSE(fs::exists(dir_ / "token"));
            EXPECT_EQ(read(dir_ / "auth_state.json"), "{\n  \"method\": \"LoggedOut\"\n}");
        });
    }
}

TEST_F(WorkerTest, ALogOutWithNothingToEraseIsNoError) {
    logged_out_state_file();
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging(log::Filter::parse("veltrane_zivi=info"), sink, false);
    with_worker([&](FakeService&, AuthContext& context, rt::Receiver<AuthStatus>& status) -> boost::asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
            auto logout = rt::spawn("logout", failure_of(context.clear_method_and_logout()));
            EXPECT_EQ(co_await status.recv(), AuthStatus::Anonymous);
            EXPECT_EQ((co_await logout.join()).value(), "");
        }
    });
    for (const auto& record : sink->records()) EXPECT_EQ(record.find("ERROR"), std::string::npos) << record;
}

// A token write that stopped half way leaves a copy of the token beside the
// token file: the start-up and the log-out remove it.
TEST_F(WorkerTest, TheLeftoverOfATokenWriteGoesAtStartUpAndAtLogOut) {
    logged_out_state_file();
    std::ofstream(dir_ / "token.tmp") << "secret";
    with_worker([&](FakeService&, AuthContext& context, rt::Receiver<AuthStatus>& status) -> boost::asio::awaitable<void> {
        co_await rt::test::wait_until([&] { return !fs::exists(dir_ / "token.tmp"); }, "the leftover removed at start-up");
        std::ofstream(dir_ / "token.tmp") << "secret";
        auto logout = rt::spawn("logout", context.clear_method_and_logout());
        EXPECT_EQ(co_await status.recv(), AuthStatus::Anonymous);
        co_await logout.join();
        EXPECT_FALSE(fs::exists(dir_ / "token.tmp"));
    });
}

// Requests are carried out in the order they arrived: a login whose first
// refresh ends after a log-out that came later is refused, never adopted
// over it.
TEST_F(WorkerTest, ALoginWhoseFetchEndsAfterALaterLogOutIsRefused) {
    logged_out_state_file();
    testing::run_with_auth_worker(dir_, accept_static_and_github, testing::StatusUpdates::Drained,
                                  [&](testing::RunningWorker& worker) -> boost::asio::awaitable<void> {
        FakeService& service = worker.service;
        co_await worker.context.log_in_with_method(AuthMechanism{StaticToken::create(service.base(), "good")});
        service.override_reply(std::string(FakeService::kGithubPath),
                               FakeService::Reply{.body = R"({"value":"github-id-token"})", .delay = 1500ms});
        auto login = rt::spawn("login", failure_of(worker.context.log_in_with_method(
                                            github_login(worker.recorder, service.base()), 65534)));
        co_await rt::test::wait_until([&] { return !service.requests(std::string(FakeService::kGithubPath)).empty(); },
                                      "the login's id-token request");
        EXPECT_EQ(co_await failure_of(worker.context.clear_method_and_logout()), "");
        EXPECT_EQ((co_await login.join()).value(), "Login failure: a later log-in or log-out came first");
        EXPECT_TRUE(worker.context.get_method().is_logged_out());
        EXPECT_FALSE(fs::exists(dir_ / "token"));
        EXPECT_EQ(read(dir_ / "auth_state.json"), "{\n  \"method\": \"LoggedOut\"\n}");
    });
}

// Per mechanism: the path of its first request, which the fake service
// holds, and the login for a user.
struct HeldLogin {
    std::string_view path;
    std::function<AuthMechanism(orlimar_ivs::Recorder, const Url&)> login;
};

// A user's login whose first request is held holds no login of root's, and a
// user has only a few logins under way at once.
TEST_F(WorkerTest, AUsersLoginsNeverHoldRootsAndAreBoundedPerUser) {
    const HeldLogin held_logins[] = {{FakeService::kGithubPath, github_login}, {FakeService::kMetadataPath, gcp_login}};
    for (const HeldLogin& held : held_logins) {
        SCOPED_TRACE(held.path);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        logged_out_state_file();
        testing::run_with_auth_worker(dir_, accept_static_and_github, testing::StatusUpdates::Drained,
                                      [&](testing::RunningWorker& worker) -> boost::asio::awaitable<void> {
            FakeService& service = worker.service;
            service.override_reply(std::string(held.path), FakeService::Reply{.status = 503, .delay = 1500ms});
            std::vector<rt::JoinHandle<std::string>> users;
            for (unsigned i = 0; i < AuthContext::kMaxLoginsPerUser; ++i)
                users.push_back(rt::spawn("user", failure_of(worker.context.log_in_with_method(
                                                      held.login(worker.recorder, service.base()), 1000))));
            co_await rt::test::wait_until(
                [&] { return service.requests(std::string(held.path)).size() == AuthContext::kMaxLoginsPerUser; },
                "the user's logins under way");
            EXPECT_EQ(co_await failure_of(worker.context.log_in_with_method(held.login(worker.recorder, service.base()),
                                                                            1000)),
                      "Login failure: too many logins of this user are under way");

            EXPECT_EQ(co_await failure_of(worker.context.log_in_with_method(
                          AuthMechanism{StaticToken::create(service.base(), "good")})),
                      "");
            EXPECT_EQ(worker.context.get_method().name(), "static-token");
            EXPECT_EQ(service.requests(std::string(held.path)).size(), AuthContext::kMaxLoginsPerUser)
                << "root's login waited for the user's";
            for (auto& user : users) co_await user.join();
            EXPECT_EQ(worker.context.get_method().name(), "static-token");
        });
    }
}

// Waits until `n` requests, as `sink` saw them, have been handed to the
// worker: each waits in its channel or has been taken.
boost::asio::awaitable<void> requests_waiting_for_the_worker(std::shared_ptr<log::CaptureSink> sink, std::size_t n) {
    co_await rt::test::wait_until(
        [&sink, n] { return sink->count("The request waits for the authentication worker") == n; },
        std::to_string(n) + " requests handed to the worker");
}

// Root's request is carried out next, however many of a user's requests wait
// for the worker: here log-outs, whose statuses the broker takes in the order
// the worker carried them out.
TEST_F(WorkerTest, RootsRequestIsCarriedOutBeforeTheUsersWaitingOnes) {
    logged_out_state_file();
    constexpr int kLogOuts = 6;
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging(log::Filter::parse("veltrane_zivi::auth=debug"), sink, false);
    with_worker([&](FakeService&, AuthContext& context,
                    rt::Receiver<AuthStatus>& status) -> boost::asio::awaitable<void> {
        const auto log_out = [](AuthContext context) -> boost::asio::awaitable<std::string> {
            co_return co_await failure_of(context.clear_method_and_logout());
        };
        // The broker takes nothing yet: the worker waits to tell it of a
        // log-out, the next waits in the channel, the others for room in it
        // (a log-out the worker finds overtaken by the next is answered
        // without one, so how many got that far depends on the timing);
        // then root's comes.
        std::vector<rt::JoinHandle<std::string>> requests;
        for (int i = 0; i < kLogOuts; ++i) requests.push_back(rt::spawn_for(65534, "user", log_out(context)));
        co_await rt::test::wait_until(
            [&sink] { return sink->count("The request waits for the authentication worker") >= 3; },
            "the users' requests handed to the worker");
        requests.push_back(rt::spawn_for(std::nullopt, "root", log_out(context)));
        co_await rt::test::wait_until(
            [&sink] {
                const auto peers = sink->peers_of("The request waits for the authentication worker");
                return std::find(peers.begin(), peers.end(), std::nullopt) != peers.end();
            },
            "root's request handed to the worker");
        std::vector<std::optional<uid_t>> told_for;
        while (told_for.empty() || told_for.back()) {
            auto told = co_await status.recv_with_peer();
            told_for.push_back(told->peer);
        }
        // The log-out under way when root's came, perhaps the one before it,
        // then root's.
        EXPECT_LE(told_for.size(), 3u);
        auto broker = rt::spawn("broker", [](rt::Receiver<AuthStatus>& status) -> boost::asio::awaitable<void> {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the rig's channel, which outlives the body that aborts this task
            while (co_await status.recv()) {
            }
        }(status));
        for (auto& request : requests) EXPECT_EQ((co_await request.join()).value(), "");
        broker.abort();
    });
}

// A user's log-out that root's later login overtook would undo what root was
// told: it is refused, as an overtaken login is.
TEST_F(WorkerTest, AUsersLogOutOvertakenByRootsLoginIsRefusedAsAnOvertakenLoginIs) {
    logged_out_state_file();
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging(log::Filter::parse("veltrane_zivi::auth=debug"), sink, false);
    with_worker([&](FakeService& service, AuthContext& context,
                    rt::Receiver<AuthStatus>& status) -> boost::asio::awaitable<void> {
        const auto log_out = [](AuthContext context) -> boost::asio::awaitable<std::string> {
            co_return co_await failure_of(context.clear_method_and_logout());
        };
        // Each request waits for the worker, in the channel, before the next
        // comes. The broker takes nothing yet: the worker tells it of the
        // first log-out, carries out the second and waits to tell it of
        // that one; the third waits in the channel. Then root's login comes,
        // and goes before the third.
        std::vector<rt::JoinHandle<std::string>> users;
        for (std::size_t i = 0; i < 3; ++i) {
            users.push_back(rt::spawn_for(65534, "user", log_out(context)));
            co_await requests_waiting_for_the_worker(sink, i + 1);
        }
        auto root = rt::spawn("root", failure_of(context.log_in_with_method(
                                          AuthMechanism{StaticToken::create(service.base(), "good")})));
        co_await requests_waiting_for_the_worker(sink, 4);
        auto broker = rt::spawn("broker", [](rt::Receiver<AuthStatus>& status) -> boost::asio::awaitable<void> {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the rig's channel, which outlives the body that aborts this task
            while (co_await status.recv()) {
            }
        }(status));
        EXPECT_EQ((co_await users[0].join()).value(), "");
        EXPECT_EQ((co_await users[1].join()).value(), "");
        EXPECT_EQ((co_await root.join()).value(), "");
        EXPECT_EQ((co_await users[2].join()).value(),
                  "Log-out failure: a later log-in or log-out came first; the log-out was not carried out");
        EXPECT_EQ(context.get_method().name(), "static-token");
        EXPECT_EQ(read(dir_ / "token"), "good");
        broker.abort();
    });
}

// The worker answers a user's login for that user: what it logs meanwhile
// counts against the user's share of the log.
TEST_F(WorkerTest, TheRecordsOfAUsersLoginCountAgainstThatUser) {
    logged_out_state_file();
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging(log::Filter::parse("veltrane_zivi=info"), sink, false,
                              log::ShareRate{.bytes_per_second = 1, .burst_bytes = 1, .report_interval = 1h});
    with_worker([&](FakeService& service, AuthContext& context, rt::Receiver<AuthStatus>&) -> boost::asio::awaitable<void> {
        EXPECT_THROW(co_await rt::work_for(
                         1000, context.log_in_with_method(AuthMechanism{StaticToken::create(service.base(), "bad")})),
                     Error);
    });
    std::size_t refusals = 0;
    std::size_t drops = 0;
    for (const auto& record : sink->records()) {
        refusals += record.find("Logging in with the new authentication mechanism failed") != std::string::npos;
        drops += record.find("beyond its share of the log, uid: 1000, dropped: 1\n") != std::string::npos;
    }
    EXPECT_EQ(refusals, 0u) << ::testing::PrintToString(sink->records());
    EXPECT_EQ(drops, 1u) << ::testing::PrintToString(sink->records());
}

// The line of a user's login is the user's: once their share of the log is
// spent, it is dropped with the rest (what the login does to nix.conf is
// told by the daemon's own lines of that file).
TEST_F(WorkerTest, AUsersLoginLineIsTheUsersWithinItsShareOfTheLog) {
    logged_out_state_file();
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging(log::Filter::parse("veltrane_zivi=info"), sink, false,
                              log::ShareRate{.bytes_per_second = 1, .burst_bytes = 1, .report_interval = 1h});
    with_worker([&](FakeService& service, AuthContext& context, rt::Receiver<AuthStatus>& status) -> boost::asio::awaitable<void> {
        service.accept("good", FakeService::owner_json("ann"));
        {
            const log::PeerScope user(1000);
            constexpr log::Target kUsersLines{"veltrane_zivi::worker_test"};
            kUsersLines.info("the user's share of the log is spent");
        }
        co_await rt::work_for(1000, context.log_in_with_method(AuthMechanism{StaticToken::create(service.base(), "good")}));
        // Taken, so that the worker never waits to tell the broker.
        EXPECT_EQ(co_await status.recv(), AuthStatus::Authenticated);
        EXPECT_EQ(co_await status.recv(), AuthStatus::Authenticated);  // the refresh after the login
    });
    std::size_t refreshed = 0;
    for (const auto& record : sink->records()) refreshed += record.find("Authentication refreshed") != std::string::npos;
    EXPECT_EQ(refreshed, 0u) << ::testing::PrintToString(sink->records());
    EXPECT_EQ(sink->peers_of("Dropped log records made for a user beyond its share of the log"),
              std::vector<std::optional<uid_t>>{std::nullopt})
        << ::testing::PrintToString(sink->records());
}

// The telemetry events named `name` the rig's client wrote to <dir>/events.
std::size_t events_named(const fs::path& dir, std::string_view name) {
    std::size_t n = 0;
    std::ifstream in(dir / "events");
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const orlimar_ivs::Json batch = orlimar_ivs::Json::parse(line);
        for (const auto& event : batch["batch"]) n += event["name"] == name;
    }
    return n;
}

// A user's logins change the telemetry identity like anyone's, but the events
// they cause, here and through the broker, are the user's: bounded by the
// user's rate (a burst of 30), whatever the loop.
TEST_F(WorkerTest, AUsersLoginsCauseTelemetryWithinTheUsersRate) {
    logged_out_state_file();
    constexpr int kLogins = 60;
    const auto start = std::chrono::steady_clock::now();
    testing::run_with_auth_worker(dir_, accept_static_and_github, testing::StatusUpdates::ToBody,
                                  [&](testing::RunningWorker& worker) -> boost::asio::awaitable<void> {
        // The broker's side: each status comes for whom the worker sent it.
        // Counted on the broker's task, read here: atomics.
        std::atomic<std::size_t> users = 0;
        std::atomic<std::size_t> others = 0;
        auto broker = [&]() -> boost::asio::awaitable<void> {
            while (auto status = co_await worker.status->recv_with_peer())
                ++(status->peer == std::optional<uid_t>(65534) ? users : others);
        };
        auto statuses = rt::spawn("broker", broker());
        for (int i = 0; i < kLogins; ++i)
            co_await rt::work_for(65534, worker.context.log_in_with_method(
                                             AuthMechanism{StaticToken::create(worker.service.base(), "good")}, 65534));
        co_await rt::test::wait_until([&] { return users >= kLogins; }, "each login's status");
        EXPECT_EQ(others.load(), 0u);
        worker.status.reset();
        statuses.abort();
    });
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const std::size_t identified = events_named(dir_, "$identify");
    EXPECT_GE(identified, 1u);
    EXPECT_LE(identified, 31u + static_cast<std::size_t>(seconds.count())) << seconds.count() << " s";
}

TEST_F(WorkerTest, AnOutageOfTheServiceAtARestartKeepsTheRestoredLoginAndItsToken) {
    const auto outage = [](FakeService& service) {
        FakeService::Reply down;
        down.status = 503;
        service.override_reply(std::string(FakeService::kStatusPath), down);
    };
    with_each_restored_login(
        [&](testing::RunningWorker& worker, RestoredLogin login, std::string state_file) -> boost::asio::awaitable<void> {
            // The restoring login and the refresh that follows it: five attempts each.
            for (int i = 0; i < 500 && worker.service.requests("/token/status").size() < 10; ++i)
                co_await rt::sleep(10ms);
            EXPECT_EQ(worker.context.get_method().name(), login.mechanism);
            EXPECT_NE(read(dir_ / "netrc").find("password good"), std::string::npos);
            EXPECT_EQ(read(dir_ / "token"), "good");
            EXPECT_EQ(read(dir_ / "auth_state.json"), state_file);
        },
        outage);
}

// A restored login kept through an outage is checked again at its own pace
// (a GitHub Actions login every 120 s), not after the hour of a stored token.
TEST_F(WorkerTest, ARestoredLoginKeptThroughAnOutageKeepsItsRefreshPeriod) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging(log::Filter::parse("veltrane_zivi::auth=trace"), sink, false);
    const auto outage = [](FakeService& service) {
        FakeService::Reply down;
        down.status = 503;
        service.override_reply(std::string(FakeService::kStatusPath), down);
    };
    const auto kept = [&] {
        for (const auto& record : sink->records())
            if (record.find("keeping it until it can") != std::string::npos) return true;
        return false;
    };
    with_each_restored_login(
        [&](testing::RunningWorker& worker, RestoredLogin login, std::string) -> boost::asio::awaitable<void> {
            if (login.mechanism != "github") co_return;
            co_await rt::test::wait_until(kept, "the restored login kept");
            co_await rt::test::wait_until(
                [&] {
                    for (const auto& record : sink->records())
                        if (record.find("start of refresh loop.") != std::string::npos &&
                            record.find("120s") != std::string::npos)
                            return true;
                    return false;
                },
                "the refresh loop at the GitHub login's period");
            EXPECT_EQ(worker.context.get_method().name(), "github");
        },
        outage);
}

TEST_F(WorkerTest, ALoginWhoseTokenCannotBeStoredIsRefusedAndThePreviousLoginStays) {
    // What stands where the worker writes: a directory cannot be replaced by a file.
    for (const char* blocked : {"token", "netrc"}) {
        SCOPED_TRACE(blocked);
        fs::remove_all(dir_);
        fs::create_directories(dir_ / blocked);
        logged_out_state_file();
        with_worker([&](FakeService& service, AuthContext& context,
                        rt::Receiver<AuthStatus>&) -> boost::asio::awaitable<void> {
            AuthMechanism token{StaticToken::create(service.base(), "good")};
            std::string message;
            try {
                co_await context.log_in_with_method(std::move(token));
            } catch (const Error& e) {
                message = e.display();
            }
            EXPECT_TRUE(message.starts_with("Login failure: the new token could not be stored: ")) << message;
            EXPECT_TRUE(context.get_method().is_logged_out());
            EXPECT_TRUE(fs::is_directory(dir_ / blocked));
            if (fs::is_regular_file(dir_ / "netrc")) EXPECT_EQ(read(dir_ / "netrc").find("good"), std::string::npos);
            if (std::string(blocked) == "netrc") EXPECT_FALSE(fs::exists(dir_ / "token"));
            EXPECT_EQ(read(dir_ / "auth_state.json"), R"({"method":"LoggedOut"})");
        });
    }
}

TEST_F(WorkerTest, BeingLoggedOutIsNoErrorInTheLog) {
    logged_out_state_file();
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging(log::Filter::parse("veltrane_zivi=debug"), sink, false);
    const auto failures = [&] {
        std::size_t count = 0;
        for (const auto& record : sink->records()) count += record.find("Authentication failure") != std::string::npos;
        return count;
    };
    with_worker([&](FakeService&, AuthContext& context, rt::Receiver<AuthStatus>&) -> boost::asio::awaitable<void> {
        // The restored log-out's refresh and the first tick's.
        for (int i = 0; i < 500 && failures() < 2; ++i) co_await rt::sleep(10ms);
        EXPECT_TRUE(context.get_method().is_logged_out());
    });
    EXPECT_EQ(failures(), 2u);
    for (const auto& record : sink->records()) EXPECT_EQ(record.find(" ERROR "), std::string::npos) << record;
}

// The refresh that follows a login asks the id-token endpoint again, away from
// the worker, which stores its token when it arrives.
TEST_F(WorkerTest, TheTimersRefreshOfAGithubLoginIsStoredWhenItsFetchEnds) {
    logged_out_state_file();
    testing::run_with_auth_worker(dir_, accept_static_and_github, testing::StatusUpdates::ToBody,
                                  [&](testing::RunningWorker& worker) -> boost::asio::awaitable<void> {
        co_await worker.context.log_in_with_method(github_login(worker.recorder, worker.service.base()));
        EXPECT_EQ(co_await worker.status->recv(), AuthStatus::Authenticated);
        EXPECT_EQ(co_await worker.status->recv(), AuthStatus::Authenticated);
        EXPECT_EQ(worker.service.requests(std::string(FakeService::kGithubPath)).size(), 2u);
        EXPECT_EQ(worker.context.get_method().name(), "github");
        EXPECT_EQ(read(dir_ / "token"), worker.service.github_id_token);
    });
}

// A GitHub Actions login whose id-token endpoint stops answering when the
// worker refreshes it holds no later login: the worker never waits for an
// address a user chose.
TEST_F(WorkerTest, AHangingIdTokenEndpointAtARefreshHoldsNoLaterLogin) {
    logged_out_state_file();
    testing::run_with_auth_worker(dir_, accept_static_and_github, testing::StatusUpdates::Drained,
                                  [&](testing::RunningWorker& worker) -> boost::asio::awaitable<void> {
        FakeService& service = worker.service;
        // The login's own fetch is answered; the refresh after it hangs.
        service.override_reply(std::string(FakeService::kGithubPath),
                               FakeService::Reply{.body = R"({"value":"github-id-token"})"});
        co_await worker.context.log_in_with_method(github_login(worker.recorder, service.base()));
        service.override_reply(std::string(FakeService::kGithubPath),
                               FakeService::Reply{.kind = FakeService::Reply::Kind::Hang});
        co_await rt::test::wait_until(
            [&] { return service.requests(std::string(FakeService::kGithubPath)).size() >= 2; },
            "the refresh's id-token request");

        const auto start = std::chrono::steady_clock::now();
        co_await worker.context.log_in_with_method(AuthMechanism{StaticToken::create(service.base(), "good")});
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(worker.context.get_method().name(), "static-token");
        EXPECT_EQ(read(dir_ / "token"), "good");
    });
}

TEST(RetryAuth, TransientFailuresBackOffFourTimesPermanentOnesStopAtOnce) {
    rt::test::run([]() -> boost::asio::awaitable<void> {
        std::vector<long> pauses;
        SleepFor sleep = [&](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
            pauses.push_back(d.count());
            co_return;
        };
        int attempts = 0;
        std::function<boost::asio::awaitable<RefreshOutcome>()> transient =
            [&]() -> boost::asio::awaitable<RefreshOutcome> {
            ++attempts;
            co_return AuthMechanismError::Transient;
        };
        RefreshOutcome outcome = co_await retry_auth(transient, sleep);
        EXPECT_EQ(outcome.error(), AuthMechanismError::Transient);
        EXPECT_EQ(attempts, 5);
        EXPECT_EQ(pauses, (std::vector<long>{500, 1000, 2000, 4000}));

        attempts = 0;
        pauses.clear();
        std::function<boost::asio::awaitable<RefreshOutcome>()> permanent =
            [&]() -> boost::asio::awaitable<RefreshOutcome> {
            ++attempts;
            co_return AuthMechanismError::Permanent;
        };
        outcome = co_await retry_auth(permanent, sleep);
        EXPECT_EQ(outcome.error(), AuthMechanismError::Permanent);
        EXPECT_EQ(attempts, 1);
        EXPECT_TRUE(pauses.empty());
    }());
}

}  // namespace
}  // namespace vz::auth
