/*
 * Exercises the file reader on real files, links, FIFOs, pipes and devices in a scratch directory.
 * Limits are tested from both sides, with the exact size accepted and one byte less refused.
 * Refusals are told apart by the cause found inside the caught Error: a system error with its
 * errno, or one of the two typed refusals. Several tests pass the same output string again after a
 * success, so that an empty string afterwards shows it was wiped on failure.
 */
#include "util/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "error/test_support.hpp"
#include "util/scratch_dir.hpp"
#include "util/unique_fd.hpp"

namespace vz {
namespace {

namespace fs = std::filesystem;

class RegularFileTest : public ::testing::Test {
protected:
    vz::test::ScratchDir scratch_{"vz-regular-file"};
    // Initialized from scratch_, so it must stay declared after it.
    const fs::path dir_ = scratch_.path();
};

TEST_F(RegularFileTest, ReadsTheWholeFileUpToTheLimit) {
    // These 10001 bytes need several reads of the 4096-byte buffer. With a limit of 10000, full
    // reads bring in 8192 bytes, leave room for 1808, and the last 1809 are refused.
    const std::string text = std::string(10000, 'x') + "\n";
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the read.
    std::ofstream(dir_ / "file") << text;
    EXPECT_EQ(read_regular_file(dir_ / "file", text.size(), Links::refuse), text);
    try {
        read_regular_file(dir_ / "file", text.size() - 1, Links::refuse);
        FAIL() << "a longer file was read";
    } catch (const Error& e) {
        EXPECT_NE(e.find<FileTooLarge>(), nullptr);
        EXPECT_EQ(e.display(), "the file is larger than 10000 bytes");
    }
    std::ofstream(dir_ / "empty");
    // A limit of 0 still accepts an empty file, since the end is seen before any byte is measured
    // against the limit.
    EXPECT_EQ(read_regular_file(dir_ / "empty", 0, Links::refuse), "");
}

TEST_F(RegularFileTest, AnOpenFileIsReadUpToTheLimit) {
    std::ofstream(dir_ / "file") << "some text";
    const UniqueFd fd(::open((dir_ / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::string text;
    EXPECT_EQ(read_regular_file(fd.get(), dir_ / "file", 9, text), stamp_of(dir_ / "file", Links::refuse));
    EXPECT_EQ(text, "some text");
    // The first read left the offset at the end. Without going back, the next call would find no
    // bytes and would not throw.
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    try {
        read_regular_file(fd.get(), dir_ / "file", 8, text);
        FAIL() << "a longer file was read";
    } catch (const Error& e) {
        EXPECT_NE(e.find<FileTooLarge>(), nullptr);
        EXPECT_EQ(text, "");
    }
}

TEST_F(RegularFileTest, TheStampChangesWithTheContent) {
    std::ofstream(dir_ / "file") << "one";
    std::string text;
    const FileStamp first = read_regular_file(dir_ / "file", 100, Links::refuse, text);
    EXPECT_EQ(stamp_of(dir_ / "file", Links::refuse), first);
    // The new file is written while the old one still exists, so the two have different inodes;
    // the sizes, 3 and 5 bytes, differ as well.
    std::ofstream(dir_ / "file.new") << "other";
    fs::rename(dir_ / "file.new", dir_ / "file");
    EXPECT_NE(stamp_of(dir_ / "file", Links::refuse), first);
    EXPECT_EQ(stamp_of(dir_ / "missing", Links::refuse), std::nullopt);
}

// Whatever stands in place of the file, the read ends at once: a FIFO with
// no writer, an endless device behind a link, a directory, a refused link.
TEST_F(RegularFileTest, AnythingButARegularFileIsRefusedWithoutBlocking) {
    // Nothing ever opens this FIFO for writing, so a blocking open or a wait for data would hang
    // the test here.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir_ / "zero");
    std::ofstream(dir_ / "target") << "text";
    fs::create_symlink(dir_ / "target", dir_ / "link");
    struct Case {
        const char* what;
        fs::path path;
        Links links;
        int code;  // 0: not a regular file
    };
    const Case cases[] = {
        {"a FIFO", dir_ / "fifo", Links::follow, 0},
        {"a link to /dev/zero, followed", dir_ / "zero", Links::follow, 0},
        {"a link to /dev/zero, refused", dir_ / "zero", Links::refuse, ELOOP},
        {"a link to a file, refused", dir_ / "link", Links::refuse, ELOOP},
        {"a directory", dir_, Links::follow, EISDIR},
        {"nothing", dir_ / "missing", Links::follow, ENOENT},
    };
    for (const auto& c : cases) {
        try {
            read_regular_file(c.path, 1 << 20, c.links);
            ADD_FAILURE() << c.what;
        } catch (const Error& e) {
            if (c.code == 0) {
                EXPECT_NE(e.find<NotRegularFile>(), nullptr) << c.what;
                EXPECT_EQ(e.display(), c.path.string() + " is not a regular file") << c.what;
            } else {
                const auto* cause = e.find<std::system_error>();
                ASSERT_NE(cause, nullptr) << c.what;
                EXPECT_EQ(cause->code().value(), c.code) << c.what;
            }
        }
    }
    // The link refused in the table is readable once links are followed, so the refusal came from
    // the mode and not from the target.
    EXPECT_EQ(read_regular_file(dir_ / "link", 100, Links::follow), "text");
}

// What a user names on the command line may be a pipe: /dev/stdin, a
// shell's `<(…)`, a FIFO whose writer comes later.
TEST_F(RegularFileTest, APipeIsReadToItsEndWithTheLimitWhereAsked) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd reading(ends[0]);
    {
        // The write end closes with this scope, which gives the reader its end of file; left open,
        // the read below would wait forever. Nine bytes fit in the pipe's buffer, so the write
        // needs no reader yet.
        UniqueFd writing(ends[1]);
        ASSERT_EQ(::write(writing.get(), "some text", 9), 9);
    }
    // Names the open descriptor as a path, the way a shell hands over `<(…)`.
    const fs::path piped = "/dev/fd/" + std::to_string(reading.get());
    std::string text;
    read_regular_file_or_pipe(piped, 9, text);
    EXPECT_EQ(text, "some text");

    ASSERT_EQ(::pipe(ends), 0);
    reading = UniqueFd(ends[0]);
    {
        UniqueFd writing(ends[1]);
        ASSERT_EQ(::write(writing.get(), "some text", 9), 9);
    }
    try {
        // `text` still holds the nine bytes of the first pipe here, so the empty string expected
        // below proves the wipe.
        read_regular_file_or_pipe("/dev/fd/" + std::to_string(reading.get()), 8, text);
        ADD_FAILURE() << "a longer pipe was read";
    } catch (const Error& e) {
        EXPECT_NE(e.find<FileTooLarge>(), nullptr);
        EXPECT_EQ(text, "");
    }

    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until a reader opens it, hence the thread. Either side may
    // come first: the writer waits in its open, the reader in poll. The path is captured by value,
    // so the thread has its own copy.
    std::thread writer([path = dir_ / "fifo"] { std::ofstream(path) << "late"; });
    read_regular_file_or_pipe(dir_ / "fifo", 100, text);
    // Joining before the read would deadlock, as the writer cannot get past its open without a
    // reader.
    writer.join();
    EXPECT_EQ(text, "late");

    for (const auto& [what, path, code] : std::vector<std::tuple<std::string, fs::path, int>>{
             {"a device", "/dev/null", 0}, {"a directory", dir_, EISDIR}, {"nothing", dir_ / "missing", ENOENT}}) {
        try {
            read_regular_file_or_pipe(path, 100, text);
            ADD_FAILURE() << what;
        } catch (const Error& e) {
            if (code == 0) {
                EXPECT_EQ(e.display(), path.string() + " is not a regular file") << what;
            } else {
                ASSERT_NE(e.find<std::system_error>(), nullptr) << what;
                EXPECT_EQ(e.find<std::system_error>()->code().value(), code) << what;
            }
        }
    }
}

TEST(RegularFileRefusals, AreTypedErrorReports) {
    EXPECT_TRUE(test::is_in_error_family(NotRegularFile("/dev/null is not a regular file")));
    EXPECT_TRUE(test::is_in_error_family(FileTooLarge("the file is larger than 8 bytes")));
}

}  // namespace
}  // namespace vz
