/*
 * Exercises the token check, the saved login state, the token file and the login mechanisms'
 * refreshes. The file tests put real files, links and FIFOs into scratch directories and run the
 * readers' coroutines to their end. The mechanism tests talk to a FakeService on the loopback:
 * they register accepted tokens or override the reply of a path, call refresh_once, then compare
 * the outcome with the requests the service recorded. Where a mechanism needs a telemetry
 * recorder, it is moved into the test body, and the client's worker is waited for after that body
 * has ended.
 */
#include <gtest/gtest.h>

#include "auth/auth_state.hpp"
#include "auth/mechanism.hpp"
#include "auth/tarnwick_token.hpp"
#include "auth/token_check.hpp"
#include "auth/static_token.hpp"
#include "aws/environment.hpp"
#include "error/test_support.hpp"
#include "http_client/curl_transfer_thread.hpp"
#include "json/error.hpp"
#include "logging/capture_sink.hpp"
#include "logging/filter.hpp"
#include "logging/install.hpp"
#include "orlimar_ivs/builder.hpp"
#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"
#include "tarnwick_client/fake_service.hpp"
#include "util/scratch_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <vector>

namespace vz::auth {
namespace {

using tarnwick_client::testing::FakeService;

// The limit is 4096 bytes inclusive. A text of 4097 letters is TooLong, but with a space added it
// is ContainsWhitespace, as that fault is reported first. White space means Unicode's, not just
// ASCII's, and NUL bytes are not part of it.
TEST(TokenCheck, WhiteSpaceFirstThenLength) {
    struct Case {
        std::string token;
        TokenFault fault;
    } cases[] = {
        {"", TokenFault::None},
        {std::string(4096, 'a'), TokenFault::None},
        {std::string(2048, '\0') + "", TokenFault::None},
        {std::string(4097, 'a'), TokenFault::TooLong},
        {std::string(4097, 'a') + " ", TokenFault::ContainsWhitespace},
        {"tok\n", TokenFault::ContainsWhitespace},
        {"a\xc2\xa0" "b", TokenFault::ContainsWhitespace},   // U+00A0
        {"a\xe2\x80\x83" "b", TokenFault::ContainsWhitespace},  // U+2003
        {"a\xe3\x80\x80" "b", TokenFault::ContainsWhitespace},  // U+3000
        {"a\xc2\x85" "b", TokenFault::ContainsWhitespace},   // U+0085
    };
    // The message gives the token's length, which tells the long cases apart without printing
    // thousands of characters.
    for (const auto& c : cases) EXPECT_EQ(check_token(c.token), c.fault) << c.token.size();
    std::string two_byte;
    // Each round adds one character of two bytes, so 2048 rounds make 4096 bytes, exactly the
    // longest token accepted.
    for (int i = 0; i < 2048; ++i) two_byte += "\xc3\xa9";
    EXPECT_EQ(check_token(two_byte), TokenFault::None);
    // Both ends are trimmed, and the leading character is the three-byte U+3000, so trimming has
    // to step over whole characters rather than single bytes.
    EXPECT_EQ(trim_unicode_white_space("\xe3\x80\x80 tok\t\n"), "tok");
}

TEST(AuthStateFile, WrittenFormsAndLenientReading) {
    // A variant without data is written with no "state" key at all, while Aws, whose record is
    // empty here, still gets an empty object. The two forms are not interchangeable on disk.
    EXPECT_EQ(AuthState{auth_state::LoggedOut{}}.to_json_text(), "{\n  \"method\": \"LoggedOut\"\n}");
    EXPECT_EQ(AuthState{auth_state::Aws{}}.to_json_text(), "{\n  \"method\": \"Aws\",\n  \"state\": {}\n}");
    // The secret is written in clear text, since the file has to give it back when read; that is
    // why the file's mode matters in the next test.
    AuthState github{auth_state::GitHubAction{Url::parse("https://gh.example/x?a=1"), SecretText(SecretString(std::string("rt")))}};
    const std::string text = github.to_json_text();
    EXPECT_EQ(text,
              "{\n  \"method\": \"GitHubAction\",\n  \"state\": {\n    \"id_token_url\": \"https://gh.example/x?a=1\",\n"
              "    \"id_token_token\": \"rt\"\n  }\n}");
    auto back = json::from_text<AuthState>(text);
    // An assertion, not an expectation: std::get in the next line would throw on another
    // alternative.
    ASSERT_EQ(back.value.index(), 2u);
    EXPECT_EQ(std::get<auth_state::GitHubAction>(back.value).id_token_token.expose(), "rt");

    // The state may come before the method, and unknown fields are passed over at both levels: "x"
    // within the state and "y" beside it.
    EXPECT_EQ(json::from_text<AuthState>(R"({"state":{"trn":"t","x":1},"method":"Gcp","y":2})").value.index(), 1u);
    EXPECT_EQ(json::from_text<AuthState>(R"({"method":"Unknown"})").value.index(), 5u);
    // The array form is read too, by position: the method first, then its state.
    EXPECT_EQ(json::from_text<AuthState>(R"(["StaticToken",{}])").value.index(), 3u);
    // The message need only occur somewhere within the error's text, so the position the reader
    // adds does not matter. The cases separate near misses: a Gcp without "state" lacks that
    // field, whereas one with an empty state lacks "trn" inside it.
    struct Refusal {
        const char* text;
        const char* message;
    } refusals[] = {
        {R"({"method":"loggedout"})", "unknown variant `loggedout`"},
        {R"({"method":"Gcp"})", "missing field `state`"},
        {R"({"method":"Gcp","state":{}})", "missing field `trn`"},
        {R"({"method":"Aws","method":"Aws","state":{}})", "duplicate field `method`"},
        {R"(3)", "adjacently tagged enum AuthState"},
    };
    for (const auto& r : refusals) {
        try {
            json::from_text<AuthState>(r.text);
            ADD_FAILURE() << r.text;
        } catch (const json::JsonError& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

TEST(AuthStateFile, IsWrittenOwnerOnlyWhateverTheModeOfAnExistingFile) {
    vz::test::ScratchDir dir("vz-auth-state");
    const auto path = AuthState::state_file(dir.path());
    AuthState github{auth_state::GitHubAction{Url::parse("https://gh.example/x"), SecretText(SecretString(std::string("rt")))}};
    // Modes 0644 and 0666 would leave the secret readable to other users if the writer kept the
    // mode it found.
    for (const mode_t existing : {0644, 0600, 0666}) {
        std::ofstream(path) << R"({"method":"LoggedOut"})";
        // Set explicitly, because the mode a stream gives a new file depends on the process's
        // umask.
        std::filesystem::permissions(path, std::filesystem::perms(existing));
        rt::test::run(github.write_to_state_file(dir.path()));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type bits but keeps set-user-ID, set-group-ID and sticky, so a
        // stray one of those fails the comparison as well.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "over a file of mode " << std::oct << existing;
    }
    // With the old file gone, the writer has to choose the mode itself; the loop above covered
    // only files that existed already.
    std::filesystem::remove(path);
    rt::test::run(github.write_to_state_file(dir.path()));
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600)) << "a new file";
}

// Something else in place of a state file counts as no state, at once: a
// FIFO never blocks the reader, a link to an endless device is not followed.
TEST(AuthStateFile, ANonRegularFileCountsAsNoState) {
    vz::test::ScratchDir dir("vz-auth-state");
    const auto path = AuthState::state_file(dir.path());
    // A valid state for the link to point at: a reader that followed the link would return
    // LoggedOut instead of nothing, and the test would notice.
    std::ofstream(dir.path() / "state") << R"({"method":"LoggedOut"})";
    // The last placement is a regular file, but 1 MiB of spaces. It has to count as no state too,
    // rather than raise the parse error that blank text would give.
    const std::function<void()> placements[] = {
        [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
        [&] { std::filesystem::create_symlink("/dev/zero", path); },
        [&] { std::filesystem::create_symlink(dir.path() / "state", path); },
        [&] { std::ofstream(path) << std::string(1024 * 1024, ' '); },
    };
    for (const auto& place : placements) {
        // mkfifo and create_symlink fail on a name already in use. Removing also takes away the
        // link itself and not its target; otherwise the last placement would write through the
        // link into "state".
        std::filesystem::remove(path);
        place();
        EXPECT_EQ(rt::test::run(AuthState::read_from_state_file(dir.path())), std::nullopt);
    }
}

TEST(AuthStateFile, AnUnreadableStateKeepsTheReadersError) {
    vz::test::ScratchDir dir("vz-auth-state");
    std::ofstream(AuthState::state_file(dir.path())) << R"({"method":"Gcp"})";
    try {
        rt::test::run(AuthState::read_from_state_file(dir.path()));
        ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
        // The text is 16 characters long, so column 16 is the closing brace, the point where the
        // reader knows that no "state" will follow.
        EXPECT_EQ(e.alternate(), "missing field `state` at line 1 column 16");
        // The typed JSON error stays reachable inside the general one, so a caller can tell sound
        // JSON with the wrong content (data) from broken syntax without comparing messages.
        const auto* cause = e.find<json::JsonError>();
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(cause->category(), json::Category::data);
    }
}

TEST(TokenFile, ANonRegularFileCountsAsNoToken) {
    vz::test::ScratchDir dir("vz-token");
    const auto path = dir.path() / "token";
    // A usable token behind the link, so that following it would produce a value and fail the
    // test.
    std::ofstream(dir.path() / "real") << "secret";
    // The big file holds letters only, with no white space to refuse it for; its size alone sets
    // it apart from a plain token.
    const std::function<void()> placements[] = {
        [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
        [&] { std::filesystem::create_symlink("/dev/zero", path); },
        [&] { std::filesystem::create_symlink(dir.path() / "real", path); },
        [&] { std::ofstream(path) << std::string(1024 * 1024, 'x'); },
    };
    for (const auto& place : placements) {
        std::filesystem::remove(path);
        place();
        EXPECT_FALSE(rt::test::run(current_tarnwick_token(path)).has_value());
    }
}

// The file is read again only when it changed: a token replaced by a rename
// (as the worker writes it) is seen, an unchanged one comes from memory.
TEST(TokenFile, TheCacheReadsAgainOnlyAfterAChange) {
    vz::test::ScratchDir dir("vz-token");
    const auto path = dir.path() / "token";
    TokenFileCache cache;
    // Asked before the file exists: the absence must not be remembered in a way that hides the
    // file written next.
    EXPECT_FALSE(rt::test::run(cache.current(path)).has_value());
    std::ofstream(path) << " first\n";
    // The token is remembered trimmed, without the leading space and the line end.
    EXPECT_EQ(rt::test::run(cache.current(path))->expose(), "first");
    // Rewritten in place with the same size and time: the stamp is the same,
    // so the file is not read and the remembered token stands.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Opening for both reading and writing keeps the file and does not truncate it. " other\n" has
    // the same 7 bytes as " first\n", so neither the inode nor the size changes.
    std::ofstream(path, std::ios::in | std::ios::out) << " other\n";
    // Both times go back with their nanoseconds; restoring whole seconds only could leave a
    // different modification time and cause a fresh read.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(rt::test::run(cache.current(path))->expose(), "first");
    // Written under another name and renamed over the old file, so the path now leads to a
    // different inode. The content is also one byte shorter than before.
    std::ofstream(dir.path() / "next") << "second";
    std::filesystem::rename(dir.path() / "next", path);
    EXPECT_EQ(rt::test::run(cache.current(path))->expose(), "second");
    std::filesystem::remove(path);
    // Once the file is gone, the remembered token must go as well; otherwise a logged-out user
    // would keep using it.
    EXPECT_FALSE(rt::test::run(cache.current(path)).has_value());
}

TEST(Mechanisms, NamesDebugFormsAndStaticTokenRefusals) {
    const Url addr = Url::parse("https://api.example/");
    AuthMechanism token{StaticToken::create(addr, "secret-token")};
    EXPECT_EQ(token.name(), "static-token");
    EXPECT_EQ(AuthMechanism{LoggedOut{}}.name(), "logged-out");
    EXPECT_EQ(token.debug().find("secret-token"), std::string::npos);
    // The original is overwritten before the copy is read, so the copy's secret has to live in
    // storage of its own.
    AuthMechanism copy = token;
    token = AuthMechanism{LoggedOut{}};
    EXPECT_EQ(std::get<StaticToken>(copy.value).token().expose(), "secret-token");
    // One text per fault. The refusal comes as an exception from create, so no StaticToken with
    // such a text comes into being.
    for (const auto& [text, message] : {std::pair<std::string, std::string>{"a b", "Tokens cannot contain whitespace"},
                                        {std::string(4097, 'x'), "Token is longer than 4096"}}) {
        try {
            StaticToken::create(addr, text);
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_EQ(e.display(), message);
        }
    }
    EXPECT_EQ(display(AuthMechanismError::Transient), "Transient authentication mechanism error");
    EXPECT_EQ(json_text(AuthIntent::UserDriven), "user_driven");
}

// Telemetry storage that remembers nothing in spite of its name: loading finds no properties and
// storing drops them. Each client thus starts afresh, with nothing carried over from another test.
class MemoryStorage final : public orlimar_ivs::Storage {
public:
    boost::asio::awaitable<std::optional<orlimar_ivs::StoredProperties>> load() override { co_return std::nullopt; }
    boost::asio::awaitable<void> store(orlimar_ivs::StoredProperties) override { co_return; }
};

using ServiceBody = std::function<boost::asio::awaitable<void>(FakeService&, orlimar_ivs::Recorder)>;

// Runs `body` on a fresh runtime with a fake service and a telemetry client
// writing its events to a scratch file, then lets the client finish.
void run_against_fake_service(const ServiceBody& body) {
    // Declared outside the runtime, so the directory is still there while the client's worker
    // writes its last events.
    vz::test::ScratchDir dir("vz-auth-mech");
    // The lambda is a temporary that lives until the end of this statement, that is until run
    // returns. Its captured references therefore stay valid across the coroutine's awaits.
    rt::test::run([&]() -> boost::asio::awaitable<void> {
        FakeService service(rt::Handle::current().executor());
        auto transport = orlimar_ivs::Transports(orlimar_ivs::FileTransport::open((dir.path() / "events").string(), {}));
        auto client = co_await orlimar_ivs::Builder{}.build_with(
            std::move(transport), std::make_unique<orlimar_ivs::PortableSnapshotter>(), std::make_unique<MemoryStorage>());
        // The recorder is moved into the body, leaving no copy here when the worker is waited for.
        // The body should not keep one beyond its own end.
        co_await body(service, std::move(client.recorder));
        co_await std::move(client.worker).wait();
    }());
}

boost::asio::awaitable<void> exercise_github_and_gcp(FakeService& service, orlimar_ivs::Recorder recorder);

TEST(Mechanisms, GithubAndGcpAgainstLoopbackFakes) { run_against_fake_service(exercise_github_and_gcp); }

boost::asio::awaitable<void> exercise_github_and_gcp(FakeService& service, orlimar_ivs::Recorder recorder) {
    // A refresh checks the token it obtained with the service, so the tokens the fake hands out
    // have to be registered as accepted first.
    service.accept(service.github_id_token, FakeService::owner_json("ann"));
    service.accept(service.gcp_token, FakeService::owner_json("gcp-user"));
    {
        const Url base = service.base();
        const Url id_url = base.join("/github/idtoken?api-version=2.0");
        AuthMechanism github{GithubAction::create(recorder, base, id_url, SecretString(std::string("req-token")))};
        RefreshOutcome outcome = co_await github.refresh_once();
        EXPECT_TRUE(outcome.ok());
        // The fatal ASSERT macros use a plain return, which a coroutine does not allow. Hence an
        // expectation, followed by co_return before result() is read from a failed outcome.
        if (!outcome.ok()) co_return;
        EXPECT_EQ(outcome.result().token.expose(), service.github_id_token);
        EXPECT_EQ(outcome.result().refresh_interval, std::chrono::seconds(120));
        auto seen = service.requests("/github/idtoken");
        // The audience is appended to the query the URL already has, keeping api-version. It is a
        // fixed name here and not the host of base, which is on the loopback.
        EXPECT_EQ(seen.at(0).target, "/github/idtoken?api-version=2.0&audience=api.tarnwick.dev");
        EXPECT_EQ(seen.at(0).headers.get("Authorization"), "Bearer req-token");
        const AuthMechanism copy = github;
        EXPECT_TRUE((co_await copy.refresh_once()).ok());
        // The copy made a request of its own: a refresh asks for a new id token each time and does
        // not reuse the one obtained before.
        EXPECT_EQ(service.requests("/github/idtoken").size(), 2u);

        // The last argument points the metadata lookup at the fake service, which plays both the
        // metadata host and the token service.
        AuthMechanism gcp{GcpAuth::create("trn:x", base, recorder, AuthIntent::UserDriven,
                                          "http://127.0.0.1:" + std::to_string(base.port().value()))};
        outcome = co_await gcp.refresh_once();
        EXPECT_TRUE(outcome.ok());
        if (!outcome.ok()) co_return;
        EXPECT_EQ(outcome.result().token.expose(), service.gcp_token);
        // Unlike GitHub's, this audience is the host of base, without its port. The identity token
        // obtained here is then sent with the trn to kGcpPath, and the outcome holds the service's
        // token, not the identity token.
        EXPECT_EQ(service.requests(std::string(FakeService::kMetadataPath)).at(0).target,
                  std::string(FakeService::kMetadataPath) + "?format=full&audience=127.0.0.1");
        EXPECT_EQ(service.requests(std::string(FakeService::kGcpPath)).at(0).body,
                  R"({"trn":"trn:x","token":"gcp-identity-token"})");

        http::testing::Reply refused;
        // The same path first answers 401, then 500: a refusal of the exchange is final, while a
        // server error may pass and can be tried again.
        refused.status = 401;
        service.override_reply(std::string(FakeService::kGcpPath), refused);
        outcome = co_await gcp.refresh_once();
        EXPECT_EQ(outcome.error(), AuthMechanismError::Permanent);
        refused.status = 500;
        service.override_reply(std::string(FakeService::kGcpPath), refused);
        outcome = co_await gcp.refresh_once();
        EXPECT_EQ(outcome.error(), AuthMechanismError::Transient);
        // There is nothing to renew when logged out, and trying again cannot change that, so the
        // error is permanent.
        outcome = co_await AuthMechanism{LoggedOut{}}.refresh_once();
        EXPECT_EQ(outcome.error(), AuthMechanismError::Permanent);
    }
}

boost::asio::awaitable<void> follow_github_redirect(FakeService& service, FakeService& other_host,
                                                   orlimar_ivs::Recorder recorder);

// The token check of a login a user's task makes takes its turn with that
// user's other requests: while the user has as many running as a user may,
// it waits, and a check of root's goes ahead.
TEST(Mechanisms, AUsersTokenCheckTakesItsTurnWithThatUsersOtherRequests) {
    using namespace std::chrono_literals;
    rt::test::run([]() -> boost::asio::awaitable<void> {
        constexpr uid_t kUser = 4242;
        FakeService service(rt::Handle::current().executor());
        service.accept("good", FakeService::owner_json("ann"));
        // The delay keeps the user's places taken long enough for the checks below to be observed
        // meanwhile.
        service.override_reply("/held", http::testing::Reply{.body = "held", .delay = 3s});
        const http::Client client;
        std::vector<rt::JoinHandle<http::Response>> held;
        // Fills the user's share exactly; with one request fewer, the user's check would find a
        // free place and not wait.
        for (std::size_t i = 0; i < http::detail::TransferThread::kLimits.per_user; ++i) {
            http::Request request;
            request.url = service.base().join("/held").as_str();
            held.push_back(rt::spawn_for(kUser, "held", client.send(std::move(request))));
        }
        // Started is not yet sent: the check may only be launched once the service has seen every
        // held request, or it could take a place before they do.
        co_await rt::test::wait_until(
            [&] { return service.requests("/held").size() == http::detail::TransferThread::kLimits.per_user; },
            "the user's requests under way");

        // A named variable, because the spawned refresh works on this mechanism's record until it
        // is joined. The temporary two lines below suffices there, since it lives until its own
        // await is done.
        AuthMechanism users{StaticToken::create(service.base(), "good")};
        auto users_check = rt::spawn_for(kUser, "users-check", users.refresh_once());
        // Runs in the test's own task, which was not spawned for a user, and so counts as root's.
        // It is started after the user's check yet has to finish first.
        EXPECT_TRUE((co_await AuthMechanism{StaticToken::create(service.base(), "good")}.refresh_once()).ok());
        // One request means that only root's check has arrived. A second would be the user's,
        // passing the requests still held.
        EXPECT_EQ(service.requests("/token/status").size(), 1u) << "the user's check went ahead of the user's requests";
        // Goes through once a held request has ended and freed a place, which raises the count to
        // two.
        EXPECT_TRUE((co_await users_check.join()).value().ok());
        EXPECT_EQ(service.requests("/token/status").size(), 2u);
        // The held requests are joined before the service they talk to goes out of scope.
        for (auto& request : held) co_await request.join();
    }());
}

// The id-token request's Authorization header stays with the host it was
// meant for: a redirect to another host (localhost rather than 127.0.0.1) is
// followed without it.
TEST(Mechanisms, GithubRedirectToAnotherHostDropsTheAuthorizationHeader) {
    // The process id keeps test processes running side by side from writing to the same file.
    const auto events = std::filesystem::temp_directory_path() / ("vz-auth-redirect-" + std::to_string(::getpid()));
    rt::test::run([&]() -> boost::asio::awaitable<void> {
        FakeService service(rt::Handle::current().executor());
        FakeService other_host(rt::Handle::current().executor());
        // The id token comes from the other host, but its check still goes to the first service,
        // which therefore has to accept a token it did not issue.
        service.accept(other_host.github_id_token, FakeService::owner_json("ann"));
        auto transport = orlimar_ivs::Transports(orlimar_ivs::FileTransport::open(events.string(), {}));
        auto client = co_await orlimar_ivs::Builder{}.build_with(
            std::move(transport), std::make_unique<orlimar_ivs::PortableSnapshotter>(), std::make_unique<MemoryStorage>());
        co_await follow_github_redirect(service, other_host, std::move(client.recorder));
        co_await std::move(client.worker).wait();
    }());
    std::filesystem::remove(events);
}

boost::asio::awaitable<void> follow_github_redirect(FakeService& service, FakeService& other_host,
                                                   orlimar_ivs::Recorder recorder) {
    // Both fakes listen on the same machine; only the spelling of the host differs, and that is
    // enough to make it another host for the header. The moved=1 query shows later that the
    // Location was followed as given.
    const std::string elsewhere =
        "http://localhost:" + std::to_string(other_host.base().port().value()) + "/github/idtoken?moved=1";
    http::testing::Reply moved;
    moved.status = 302;
    moved.headers.add("Location", elsewhere);
    service.override_reply(std::string(FakeService::kGithubPath), moved);
    {
        const Url base = service.base();
        AuthMechanism github{GithubAction::create(recorder, base, base.join("/github/idtoken?api-version=2.0"),
                                                  SecretString(std::string("req-token")))};
        RefreshOutcome outcome = co_await github.refresh_once();
        EXPECT_TRUE(outcome.ok());
    }
    const auto asked = service.requests(std::string(FakeService::kGithubPath));
    const auto followed = other_host.requests(std::string(FakeService::kGithubPath));
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(followed.size(), 1u);
    // Expectations do not stop the test, so this keeps the indexing below from reaching into an
    // empty list.
    if (asked.empty() || followed.empty()) co_return;
    EXPECT_EQ(asked[0].headers.get("Authorization"), "Bearer req-token");
    EXPECT_EQ(followed[0].target, "/github/idtoken?moved=1");
    EXPECT_EQ(followed[0].headers.get("Authorization"), std::nullopt);
}

boost::asio::awaitable<void> refuse_with_a_long_reply(FakeService& service, orlimar_ivs::Recorder recorder,
                                                     std::size_t body_size);

// An identity host answering 500 with a long body: the body is read up to the
// reply limit at most, and the log shows no more than the start of it.
TEST(Mechanisms, AnErrorReplysBodyIsBoundedAndLoggedShort) {
    // Both sizes are above the 32 KiB allowed in the log, so either body would fail the test if it
    // were logged whole.
    for (std::size_t body_size : {std::size_t(60 * 1024), std::size_t(8 * 1024 * 1024)}) {
        auto sink = std::make_shared<log::CaptureSink>();
        // Installed anew for each size, so the sink counts the records of one round only. The
        // filter admits the mechanisms' target, veltrane_zivi::auth, from info upwards.
        log::Installation logging(log::Filter::parse("veltrane_zivi=info"), sink, false);
        const auto events = std::filesystem::temp_directory_path() / ("vz-auth-long-" + std::to_string(::getpid()));
        rt::test::run([&]() -> boost::asio::awaitable<void> {
            FakeService service(rt::Handle::current().executor());
            auto transport = orlimar_ivs::Transports(orlimar_ivs::FileTransport::open(events.string(), {}));
            auto client = co_await orlimar_ivs::Builder{}.build_with(
                std::move(transport), std::make_unique<orlimar_ivs::PortableSnapshotter>(), std::make_unique<MemoryStorage>());
            co_await refuse_with_a_long_reply(service, std::move(client.recorder), body_size);
            co_await std::move(client.worker).wait();
        }());
        std::filesystem::remove(events);
        std::size_t logged = 0;
        // Summed over all records, so a body split across several of them would be counted too.
        for (const auto& record : sink->records()) logged += record.size();
        EXPECT_LT(logged, 32u * 1024) << body_size;
    }
}

boost::asio::awaitable<void> refuse_with_a_long_reply(FakeService& service, orlimar_ivs::Recorder recorder,
                                                     std::size_t body_size) {
    http::testing::Reply refused;
    refused.status = 500;
    refused.body = std::string(body_size, 'x');
    service.override_reply(std::string(FakeService::kGithubPath), refused);
    const Url base = service.base();
    AuthMechanism github{GithubAction::create(recorder, base, base.join("/github/idtoken?api-version=2.0"),
                                              SecretString(std::string("req-token")))};
    RefreshOutcome outcome = co_await github.refresh_once();
    // A 500 from the identity host is transient however long its body is; cutting the body short
    // must not change the kind of error.
    EXPECT_EQ(outcome.error(), AuthMechanismError::Transient);
}

boost::asio::awaitable<void> check_the_new_tokens_with_answers(FakeService& service, orlimar_ivs::Recorder recorder);

// Whatever the mechanism, the service's verdict on the token it obtained is
// final, while the service's own failure is worth another attempt.
TEST(Mechanisms, TheServicesRefusalOfTheNewTokenIsPermanentItsOwnFailureTransient) {
    run_against_fake_service(check_the_new_tokens_with_answers);
}

boost::asio::awaitable<void> check_the_new_tokens_with_answers(FakeService& service, orlimar_ivs::Recorder recorder) {
    const Url base = service.base();
    // A complete environment made by hand: fixed keys and region, configuration files that do not
    // exist and the metadata service turned off. The outcome then does not depend on the AWS
    // settings of the machine running the test.
    auto aws_sources = std::make_shared<AwsSources>();
    aws_sources->environment = aws::Environment({{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                                 {"AWS_SECRET_ACCESS_KEY", "secret"},
                                                 {"AWS_REGION", "eu-west-1"},
                                                 {"AWS_CONFIG_FILE", "/nonexistent"},
                                                 {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"},
                                                 {"AWS_EC2_METADATA_DISABLED", "true"}});
    AwsAuth aws = co_await AwsAuth::create(recorder, base, AuthIntent::StateFile, aws_sources);
    const std::vector<AuthMechanism> mechanisms = {
        AuthMechanism{GithubAction::create(recorder, base, base.join("/github/idtoken?api-version=2.0"),
                                           SecretString(std::string("req-token")))},
        AuthMechanism{std::move(aws)},
        AuthMechanism{GcpAuth::create("trn:x", base, recorder, AuthIntent::StateFile,
                                      "http://127.0.0.1:" + std::to_string(base.port().value()))},
    };
    // Among the 4xx answers only 429 is transient, since it asks for patience and says nothing
    // about the token; 400, 401, 403 and 404 are final.
    const std::pair<int, AuthMechanismError> answers[] = {
        {401, AuthMechanismError::Permanent}, {403, AuthMechanismError::Permanent},
        {404, AuthMechanismError::Permanent}, {400, AuthMechanismError::Permanent},
        {503, AuthMechanismError::Transient}, {429, AuthMechanismError::Transient},
    };
    for (const auto& mechanism : mechanisms) {
        for (const auto& [status, kind] : answers) {
            FakeService::Reply answer;
            answer.status = status;
            // Only the token check's reply is replaced, so obtaining the token still succeeds and
            // the outcome reflects the verdict alone. Each override takes the place of the one
            // before.
            service.override_reply(std::string(FakeService::kStatusPath), answer);
            RefreshOutcome outcome = co_await mechanism.refresh_once();
            EXPECT_FALSE(outcome.ok()) << mechanism.name() << " " << status;
            // The error is read only from a failed outcome. The name and status in the message
            // tell which of the 18 combinations went wrong.
            if (!outcome.ok()) EXPECT_EQ(outcome.error(), kind) << mechanism.name() << " " << status;
        }
    }
}

TEST(Mechanisms, StaticTokenRefusalIsATypedErrorReport) {
    EXPECT_TRUE(vz::test::is_in_error_family(StaticTokenRefusal(static_token::TokenError::TooLong)));
}

}  // namespace
}  // namespace vz::auth
