/*
 * Runs a real PollWatcher over a scratch directory and waits for the events it should report. The
 * handler from Reports stores events on the watcher's thread, while the test thread sleeps until a
 * matching one is there. Each watcher is local to its test and joins its thread on destruction,
 * before the fixture's reports_ goes away.
 */
#include "wait/poll_watcher.hpp"

#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>

namespace vz::wait {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what a watcher reports and waits for it.
class Reports {
public:
    PollWatcher::Handler handler() {
        // Captures this, so the Reports must outlive the watcher. Errors wake the waiter but are
        // not stored.
        return [this](WatchResult result) {
            std::lock_guard lock(mutex_);
            if (auto* event = std::get_if<WatchEvent>(&result)) events_.push_back(*event);
            changed_.notify_all();
        };
    }

    // The first event about `path` of `kind`, waiting up to ten seconds.
    bool wait_for(WatchEvent::Kind kind, const fs::path& path) {
        // Events are kept, so one that arrived before this call is found at once.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            for (const auto& event : events_)
                if (event.kind == kind && event.paths == std::vector<fs::path>{path}) return true;
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<WatchEvent> events_;
};

class PollWatcherTest : public ::testing::Test {
protected:
    void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
    vz::test::ScratchDir scratch_{"vz-poll-watch"};
    const fs::path dir_ = scratch_.path();
    Reports reports_;
};

TEST_F(PollWatcherTest, NewContentOfTheSameSizeAndTimeIsAModification) {
    const auto file = dir_ / "nix.custom.conf";
    write(file, std::string(100000, 'a'));
    PollWatcher watcher(10ms, reports_.handler());
    watcher.watch(dir_);
    const auto time = fs::last_write_time(file);
    // The last byte lies in the second 64 KiB chunk (65536 + 34464 bytes), so the hash must go
    // past the first read. Once the time is put back, the content hash is what differs.
    write(file, std::string(99999, 'a') + "b");
    fs::last_write_time(file, time);
    EXPECT_TRUE(reports_.wait_for(WatchEvent::Kind::Modify, file));
}

TEST_F(PollWatcherTest, AFifoIsSeenWithoutBeingOpened) {
    PollWatcher watcher(10ms, reports_.handler());
    watcher.watch(dir_);
    const auto fifo = dir_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening it to read its contents would block the scan for good.
    EXPECT_TRUE(reports_.wait_for(WatchEvent::Kind::Create, fifo));
    // A second file being noticed shows that the scanning thread got past the FIFO.
    write(dir_ / "after", "x");
    EXPECT_TRUE(reports_.wait_for(WatchEvent::Kind::Create, dir_ / "after"));
}

}  // namespace
}  // namespace vz::wait
