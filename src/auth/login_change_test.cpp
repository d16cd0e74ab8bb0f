#include <gtest/gtest.h>

#include "auth/login_change.hpp"
#include "error/error.hpp"
#include "runtime/blocking.hpp"
#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"
#include "util/atomic_file.hpp"
#include "util/scratch_dir.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace vz::auth {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(LoginChangeRecord, ReadsBackWhatItWrote) {
    const LoginChange change{AuthState{auth_state::LoggedOut{}}, SecretString(std::string("tok\nen"))};
    const LoginChange read = LoginChange::from_text(change.to_text().expose());
    ASSERT_TRUE(read.token && read.state);
    EXPECT_EQ(read.token->expose(), "tok\nen");
    EXPECT_EQ(read.state->to_json_text(), change.state->to_json_text());
    EXPECT_FALSE(LoginChange::from_text("no token\nno state").token);
}

TEST(LoginChangeRecord, ATokenLengthBeyondTheRecordIsRefused) {
    for (const std::string text : {"token 18446744073709551615\nabc\nno state", "token 18446744073709551614\nno state",
                                   "token 3\nabc", "token 4\nabc\nno state", "token 99999999999999999999\nx\nno state"})
        EXPECT_THROW(LoginChange::from_text(text), Error) << text;
}

// The files of a login in a scratch directory, whose netrc rendering fails
// while `netrc_fails` is set.
class LoginChangeTest : public ::testing::Test {
protected:
    LoginFiles files() {
        auto render = [this](std::optional<SecretString> token) -> boost::asio::awaitable<void> {
            if (netrc_fails) throw Error("No space left on device");
            if (on_render) on_render();
            const std::string text = token ? "machine cache password " + std::string(token->expose()) + "\n" : "\n";
            co_await rt::spawn_blocking("netrc", [path = dir_.path() / "netrc", text] {
                write_file_atomically(path, text, 0600);
            });
        };
        return LoginFiles{dir_.path(), dir_.path() / "token", dir_.path() / "netrc", render,
                          std::make_shared<LoginFilesChanges>()};
    }

    void logged_in_with(const std::string& token) {
        rt::test::run(change_login(files(), LoginChange{},
                                   LoginChange{AuthState{auth_state::StaticToken{}}, SecretString(std::string(token))},
                                   std::make_shared<ChangeGate>()));
    }

    // The names in the directory besides the login's own files.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename();
            if (name != "token" && name != "netrc" && name != "auth_state.json") names.push_back(name);
        }
        return names;
    }

    test::ScratchDir dir_{"vz-login-change"};
    bool netrc_fails = false;
    std::function<void()> on_render;
};

TEST_F(LoginChangeTest, AChangeThatCannotRenderTheNetrcChangesNothingAndLeavesNoRecord) {
    logged_in_with("good");
    const fs::path netrc = dir_.path() / "netrc";
    netrc_fails = true;
    EXPECT_THROW(rt::test::run(change_login(files(), LoginChange{std::nullopt, SecretString(std::string("good"))},
                                            LoginChange{AuthState{auth_state::StaticToken{}},
                                                        SecretString(std::string("other"))},
                                            std::make_shared<ChangeGate>())),
                 Error);
    EXPECT_EQ(read_text(dir_.path() / "token"), "good");
    EXPECT_EQ(read_text(netrc), "machine cache password good\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The token file cannot be written once the netrc names the new token: the
// netrc goes back as it was kept, which needs no room, and the record goes,
// so that no start carries the change out.
TEST_F(LoginChangeTest, AStepFailingAfterTheNetrcPutsTheKeptFilesBackAndForgetsTheChange) {
    logged_in_with("good");
    // What the token's temporary name holds cannot be removed: its write fails.
    fs::create_directories(dir_.path() / "token.tmp" / "in the way");
    EXPECT_THROW(rt::test::run(change_login(files(), LoginChange{std::nullopt, SecretString(std::string("good"))},
                                            LoginChange{AuthState{auth_state::StaticToken{}},
                                                        SecretString(std::string("other"))},
                                            std::make_shared<ChangeGate>())),
                 Error);
    EXPECT_EQ(read_text(dir_.path() / "token"), "good");
    EXPECT_EQ(read_text(dir_.path() / "netrc"), "machine cache password good\n");
    fs::remove_all(dir_.path() / "token.tmp");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // A start finds nothing to carry out.
    rt::test::run(settle_login_change(files()));
    EXPECT_EQ(read_text(dir_.path() / "token"), "good");
}

TEST_F(LoginChangeTest, ALogOutThatCannotRenderTheNetrcGetsTheTokenFileBack) {
    logged_in_with("good");
    netrc_fails = true;
    EXPECT_THROW(rt::test::run(change_login(files(), LoginChange{std::nullopt, SecretString(std::string("good"))},
                                            LoginChange{AuthState{auth_state::LoggedOut{}}, std::nullopt},
                                            std::make_shared<ChangeGate>())),
                 Error);
    EXPECT_EQ(read_text(dir_.path() / "token"), "good");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The daemon's stop before the change is recorded: it never happens, and
// its files are as they were. After: it is carried to its end, even when a
// step fails, since its requester is told that it happened.
TEST_F(LoginChangeTest, TheStopDecidesAChangeByWhetherItWasRecorded) {
    logged_in_with("good");
    const LoginChange other{AuthState{auth_state::StaticToken{}}, SecretString(std::string("other"))};
    auto shut = std::make_shared<ChangeGate>();
    EXPECT_EQ(shut->stop(), ChangeGate::AtStop::stopped);
    try {
        rt::test::run(change_login(files(), LoginChange{std::nullopt, SecretString(std::string("good"))}, other.clone(),
                                   shut));
        ADD_FAILURE() << "a change went on after the stop";
    } catch (const Error& e) {
        EXPECT_NE(e.find<DaemonStopping>(), nullptr) << e.alternate();
    }
    EXPECT_EQ(read_text(dir_.path() / "token"), "good");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    // The stop comes once it is recorded (as the netrc is rendered), and the
    // token file's write fails: the change is not undone but stays recorded,
    // and the next start carries it out.
    auto gate = std::make_shared<ChangeGate>();
    on_render = [gate] { EXPECT_EQ(gate->stop(), ChangeGate::AtStop::in_force); };
    fs::create_directories(dir_.path() / "token.tmp" / "in the way");
    rt::test::run(change_login(files(), LoginChange{std::nullopt, SecretString(std::string("good"))}, other.clone(),
                               gate));
    on_render = nullptr;
    EXPECT_TRUE(fs::exists(dir_.path() / "login_change"));
    fs::remove_all(dir_.path() / "token.tmp");
    rt::test::run(settle_login_change(files()));
    EXPECT_EQ(read_text(dir_.path() / "token"), "other");
    EXPECT_EQ(read_text(dir_.path() / "netrc"), "machine cache password other\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST(ChangeGate, EachSideSeesWhatTheOtherDecided) {
    ChangeGate undoing;
    ASSERT_TRUE(undoing.begin_recording() && undoing.end_recording(true) && undoing.begin_undo());
    EXPECT_EQ(undoing.stop(), ChangeGate::AtStop::undoing);
    undoing.end_undo(true);
    EXPECT_EQ(undoing.stop(), ChangeGate::AtStop::stopped);

    ChangeGate kept;
    ASSERT_TRUE(kept.begin_recording() && kept.end_recording(true) && kept.begin_undo());
    kept.end_undo(false);
    EXPECT_EQ(kept.stop(), ChangeGate::AtStop::in_force);

    ChangeGate meanwhile;
    ASSERT_TRUE(meanwhile.begin_recording());
    EXPECT_EQ(meanwhile.stop(), ChangeGate::AtStop::stopped);
    EXPECT_FALSE(meanwhile.end_recording(true));  // the record is taken back

    ChangeGate unwritten;
    ASSERT_TRUE(unwritten.begin_recording());
    EXPECT_FALSE(unwritten.end_recording(false));
    EXPECT_EQ(unwritten.stop(), ChangeGate::AtStop::stopped);
}

// A start after a stop in the middle of a change: the recorded change is
// carried out, and the kept names go whether or not one was recorded.
TEST_F(LoginChangeTest, AStartCarriesOutTheRecordAndDropsTheKeptNames) {
    logged_in_with("good");
    fs::create_hard_link(dir_.path() / "token", dir_.path() / "token.before");
    fs::create_hard_link(dir_.path() / "netrc", dir_.path() / "netrc.before");
    rt::test::run(settle_login_change(files()));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(read_text(dir_.path() / "token"), "good");

    const LoginChange recorded{AuthState{auth_state::StaticToken{}}, SecretString(std::string("other"))};
    write_file_atomically(dir_.path() / "login_change", recorded.to_text().expose(), 0600);
    fs::create_hard_link(dir_.path() / "token", dir_.path() / "token.before");
    rt::test::run(settle_login_change(files()));
    EXPECT_EQ(read_text(dir_.path() / "token"), "other");
    EXPECT_EQ(read_text(dir_.path() / "netrc"), "machine cache password other\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A change ends in its record even when the rest of its holders are gone
// first, as when the task that made it is dropped at a stop and the frame
// holding the login's files goes before the one holding the change.
TEST(LoginFilesChanges, AChangeUnderWayKeepsItsRecordUntilItEnds) {
    auto changes = std::make_shared<LoginFilesChanges>();
    const std::weak_ptr<LoginFilesChanges> record = changes;
    auto change = std::make_optional(changes->begin());
    changes.reset();
    EXPECT_FALSE(record.expired());
    change.reset();
    EXPECT_TRUE(record.expired());
}

TEST(LoginFilesChanges, AReaderWaitsForTheChangeUnderWayAndSeesOneThatCameBetween) {
    const auto record = std::make_shared<LoginFilesChanges>();
    LoginFilesChanges& changes = *record;
    const std::uint64_t quiet = rt::test::run(changes.settled());
    EXPECT_FALSE(changes.changed_since(quiet));
    {
        const auto change = changes.begin();
        EXPECT_TRUE(changes.changed_since(quiet));
    }
    EXPECT_TRUE(changes.changed_since(quiet));
    const std::uint64_t later = rt::test::run(changes.settled());
    EXPECT_FALSE(changes.changed_since(later));

    auto change = std::make_optional(changes.begin());
    bool settled = false;
    rt::test::run([&]() -> boost::asio::awaitable<void> {
        auto waiting = rt::spawn("settled", [](LoginFilesChanges* c, bool* done) -> boost::asio::awaitable<void> {
            co_await c->settled();
            *done = true;
        }(&changes, &settled));
        co_await rt::sleep(std::chrono::milliseconds(20));
        EXPECT_FALSE(settled);
        change.reset();
        co_await waiting.join();
        EXPECT_TRUE(settled);
    }());
}

}  // namespace
}  // namespace vz::auth
