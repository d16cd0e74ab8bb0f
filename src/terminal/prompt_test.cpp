/*
 * Runs the prompts against a pseudo-terminal and checks the answers, the characters drawn and the
 * terminal settings left behind. A prompt that needs live typing runs in a second thread or a
 * forked child, while the test writes keys to the master side and reads the screen from it. The
 * fixture gathers output in one string, so tests wait for a text before typing and clear the
 * string when old output could satisfy a later wait. Settings are read through the slave
 * descriptor and compared with a snapshot taken before the first prompt.
 */
#include "terminal/prompt.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace vz::terminal {
namespace {

using namespace std::chrono_literals;

std::string_view trim_spaces(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    // Text of spaces only must leave here: substr with npos as its start would throw.
    if (first == std::string_view::npos) return {};
    // For " ab " the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A pseudo-terminal: the prompt runs on its slave side, the test types and
// reads the screen on its master side.
class PtyTest : public ::testing::Test {
protected:
    // Opens a fresh terminal pair for each test and records its settings before a prompt can
    // change them.
    void SetUp() override {
        int master = -1;
        int slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        master_.reset(master);
        slave_fd_ = slave;
        // terminal_ owns the slave descriptor from here on; slave_fd_ is only a borrowed number
        // for inspecting settings and must not be closed.
        terminal_.emplace(UniqueFd(slave));
        ASSERT_EQ(::tcgetattr(slave_fd_, &before_), 0);
    }

    // Reads the screen until it holds `text` (fails after a generous limit).
    void wait_for(const std::string& text) {
        const auto limit = std::chrono::steady_clock::now() + 20s;
        // The search covers everything since the last clear, so text that was drawn earlier ends
        // the wait at once.
        while (screen_.find(text) == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "screen so far: " << screen_;
            pollfd fd{master_.get(), POLLIN, 0};
            // The 100 ms timeout brings the loop back to the deadline check even when the prompt
            // draws nothing.
            if (::poll(&fd, 1, 100) <= 0) continue;
            char buffer[512];
            const ssize_t got = ::read(master_.get(), buffer, sizeof buffer);
            if (got > 0) screen_.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // Keys go in as raw bytes, and a short write fails the test, since the prompt would then wait
    // for the missing keys.
    void type(const std::string& keys) {
        ASSERT_EQ(::write(master_.get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Settings belong to the terminal, not to a descriptor or process, so this also sees what a
    // forked child did to them.
    void expect_settings_restored() {
        termios after{};
        ASSERT_EQ(::tcgetattr(slave_fd_, &after), 0);
        // These three words hold the bits raw mode clears, among them ECHO, ICRNL and OPOST.
        EXPECT_EQ(after.c_lflag, before_.c_lflag);
        EXPECT_EQ(after.c_iflag, before_.c_iflag);
        EXPECT_EQ(after.c_oflag, before_.c_oflag);
    }

    // Keeps the master side open for the whole test; the prompt would otherwise see its terminal
    // hang up.
    UniqueFd master_;
    int slave_fd_ = -1;
    std::optional<Terminal> terminal_;
    termios before_{};
    std::string screen_;
};

TEST_F(PtyTest, MaskedEntryEchoesStarsAsksAgainWhenEmptyAndTrims) {
    std::string answer;
    std::thread prompt([&] {
        answer = ask(*terminal_, MaskedEntry{"Paste your token", "Please enter your token.", trim_spaces}).expose();
    });
    wait_for("Paste your token");
    // Three spaces trim to nothing, so Enter must bring the refusal and leave the question open
    // for the second answer.
    type("   \r");
    wait_for("Please enter your token.");
    type(" s3cr\xc3\xa9tx\x7f \r");
    // The join comes before answer is read, because the prompt thread writes it without a lock.
    prompt.join();
    // Eight stars stand for the space, s, 3, c, r, é, t and x: the two bytes of é count as one
    // character. Backspace wipes the star of x, and the last star is the trailing space.
    wait_for("********\b \b*\r\n");
    EXPECT_EQ(answer, "s3cr\xc3\xa9t");
    EXPECT_EQ(screen_.find("s3cr"), std::string::npos) << screen_;
    expect_settings_restored();
}

TEST_F(PtyTest, MaskedEntryRefusesAnAnswerThatIsNotText) {
    std::string answer;
    std::thread prompt([&] {
        answer = ask(*terminal_, MaskedEntry{"Token", "again", trim_spaces, "Not text."}).expose();
    });
    wait_for("Token");
    // Three ways to break UTF-8: a byte that never occurs in it, a two-byte lead with nothing
    // after it, and an encoded surrogate (U+D800).
    for (const std::string keys : {"g\xffod\r", "\xc3\r", "a\xed\xa0\x80\r"}) {
        // Each round must see a new refusal, not the one left from the round before.
        screen_.clear();
        type(keys);
        wait_for("Not text.");
    }
    type("ok\r");
    prompt.join();
    EXPECT_EQ(answer, "ok");
    expect_settings_restored();
}

// Input that arrived with the answer (the rest of a multi-line paste) is
// not left for whoever reads the terminal next.
TEST_F(PtyTest, InputBeyondTheAnswerIsDiscardedWhenTheQuestionEnds) {
    // The answer is the first 5 bytes; 300 x's and 15 more bytes follow, 320 in total.
    const std::string pasted = "good\r" + std::string(300, 'x') + "\recho LEFTOVER\r";
    type(pasted);
    const auto limit = std::chrono::steady_clock::now() + 20s;
    int waiting = 0;
    // The prompt starts only once every byte is queued on the slave side. Bytes still on their way
    // could arrive after the closing flush and make the final count non-zero.
    while (waiting < static_cast<int>(pasted.size())) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << waiting;
        ASSERT_EQ(::ioctl(slave_fd_, FIONREAD, &waiting), 0);
        if (waiting < static_cast<int>(pasted.size())) std::this_thread::sleep_for(10ms);
    }
    // No second thread is needed here, as the whole answer is already waiting.
    EXPECT_EQ(ask(*terminal_, MaskedEntry{"Token", "again", trim_spaces, "Not text."}).expose(), "good");
    ASSERT_EQ(::ioctl(slave_fd_, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0);
    expect_settings_restored();
}

// Raw mode turns ISIG and ICANON off, so Ctrl-C and Ctrl-D reach the prompt as the plain bytes 3
// and 4, and the prompt itself turns them into errors.
TEST_F(PtyTest, EveryEndingKeyFailsWithItsTextAndRestoresTheTerminal) {
    const std::pair<std::string, std::string> cases[] = {
        {"ab\x03", "CTRL+C"}, {"\x04", "EOF"}, {"\x1b", "ESC"}};
    for (const auto& [keys, text] : cases) {
        std::string failure;
        std::thread prompt([&] {
            try {
                ask(*terminal_, MaskedEntry{"Token", "again", trim_spaces});
            } catch (const PromptError& e) {
                failure = e.display();
            }
        });
        wait_for("Token");
        // Without this the next round would find the old "Token" and type before its own prompt
        // had asked.
        screen_.clear();
        type(keys);
        prompt.join();
        EXPECT_EQ(failure, text);
        expect_settings_restored();
    }
}

TEST_F(PtyTest, ConfirmationTakesTheDefaultOnEnterAndAnswersToYAndN) {
    const std::tuple<bool, std::string, bool> cases[] = {
        {true, "\r", true}, {false, "\r", false}, {true, "n", false}, {false, "Y", true}};
    for (const auto& [default_answer, keys, expected] : cases) {
        // Starts as the wrong value, so a prompt that returns without the expected answer cannot
        // pass.
        bool answer = !expected;
        std::thread prompt([&] { answer = ask(*terminal_, Confirmation{"Change this?", default_answer}); });
        wait_for(default_answer ? "Change this?: (Y/n)" : "Change this?: (y/N)");
        screen_.clear();
        // The leading x is neither an answer nor Enter; the prompt has to ignore it and wait for
        // the key that follows.
        type("x" + keys);
        prompt.join();
        EXPECT_EQ(answer, expected) << keys;
    }
    expect_settings_restored();
}

// With three choices, two downs go 0, 1, 2; one up from 0 wraps round to 2; j, j, k go 0, 1, 2, 1.
TEST_F(PtyTest, SelectionStartsOnTheFirstChoiceAndMovesWithTheArrows) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"\r", 0}, {"\x1b[B\x1b[B\r", 2}, {"\x1b[A\r", 2}, {"jjk\r", 1}};
    for (const auto& [keys, expected] : cases) {
        std::size_t chosen = 99;
        std::thread prompt([&] { chosen = ask(*terminal_, Selection{"Pick one", {"Ignore", "First", "Second"}}); });
        // "Second" is the last entry, so the list has been drawn that far before keys are typed.
        wait_for("Second");
        screen_.clear();
        type(keys);
        prompt.join();
        EXPECT_EQ(chosen, expected) << keys;
    }
    expect_settings_restored();
}

TEST_F(PtyTest, TheAsciiSymbolSetDrawsNoOtherCharacters) {
    // The switch holds for the whole process, so prompts in tests that run after this one in the
    // same process also draw ASCII.
    use_ascii_symbols();
    std::thread prompt([&] { ask(*terminal_, Selection{"Pick one", {"Ignore", "Change"}}); });
    wait_for("Change");
    type("\r");
    prompt.join();
    wait_for("Pick one > Ignore");
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
    // the comparison.
    for (char c : screen_) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << screen_;
}

// A terminating signal during a question restores the terminal before the
// process ends by it.
TEST_F(PtyTest, TerminatingSignalsRestoreTheTerminalAndStillEndTheProcess) {
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves by _exit on every path, so it never returns into the test runner it was
        // copied from. Status 3 means the prompt ended without the signal killing the process.
        if (child == 0) {
            try {
                ask(*terminal_, MaskedEntry{"Token please", "again", trim_spaces});
            } catch (...) {
            }
            ::_exit(3);
        }
        wait_for("Token please");
        screen_.clear();
        type("abc");
        wait_for("***");
        ASSERT_EQ(::kill(child, signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Death by the signal itself is required; a handler that merely exited would show up as a
        // normal exit.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), signal);
        expect_settings_restored();
    }
}

// Stopped by SIGTSTP, a question gives the terminal back as it was; continued,
// it takes raw mode again and draws itself with the stars typed so far.
TEST_F(PtyTest, AStoppedQuestionGivesTheTerminalBackUntilContinued) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A process group of its own, with its parent outside it: stop
        // signals are not discarded as they are in an orphaned group.
        ::setpgid(0, 0);
        // Exit status tells the parent what happened: 0 for the full answer, 4 for a different
        // one, 3 for an exception.
        try {
            const auto answer = ask(*terminal_, MaskedEntry{"Token please", "again", trim_spaces});
            ::_exit(answer.expose() == "abcd" ? 0 : 4);
        } catch (...) {
        }
        ::_exit(3);
    }
    wait_for("Token please");
    type("ab");
    wait_for("**");
    // Cleared before the stop, so the question and stars awaited after SIGCONT can only come from
    // the redraw.
    screen_.clear();
    ASSERT_EQ(::kill(child, SIGTSTP), 0);
    int status = 0;
    // WUNTRACED makes waitpid report a stopped child; without it the call would wait for the child
    // to end.
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    expect_settings_restored();

    ASSERT_EQ(::kill(child, SIGCONT), 0);
    wait_for("Token please");
    wait_for("**");
    termios now{};
    ASSERT_EQ(::tcgetattr(slave_fd_, &now), 0);
    // Checking after the redraw is sound because the SIGCONT handler sets raw mode before it wakes
    // the prompt to draw.
    EXPECT_EQ(now.c_lflag & (ECHO | ICANON), 0u);
    // Only the second half is typed now; the child exits with 0 only if "ab" survived the stop.
    type("cd\r");
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    expect_settings_restored();
}

}  // namespace
}  // namespace vz::terminal
