/*
 * Checks the compressed form of report contents, the properties built by report_properties, and
 * the whole bug command. The gunzip helper reverses gz_b64, so tests compare original bytes
 * instead of compressed ones. ReportTest supplies a scratch directory and a Sources whose two
 * fixed files do not exist, which is why the user's attachments are numbered from 2 in these
 * tests. The last test runs the coroutine against a telemetry client that writes to files and
 * reads the recorded events back.
 */
#include "command/bug/bug.hpp"

#include "command/bug/gz_b64.hpp"
#include "command/bug/read_input.hpp"
#include "runtime/test_support.hpp"
#include "orlimar_ivs/testing/file_client.hpp"
#include "util/encoding.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <regex>
#include <sys/stat.h>

namespace vz::command::bug {
namespace {

// Decodes the base64 text and inflates it through a 4096-byte buffer until zlib reports the end of
// the stream.
std::string gunzip(const std::string& gz_b64_text) {
    const auto compressed = base64_decode(gz_b64_text);
    z_stream stream{};
    // 15 is the largest window, and adding 16 makes zlib accept the gzip format alone, so a raw or
    // zlib-wrapped stream fails.
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    std::string out;
    // zlib declares the input pointer as non-const but does not write through it.
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    char buffer[4096];
    int code = Z_OK;
    while (code != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        code = inflate(&stream, Z_NO_FLUSH);
        // Truncated input ends up here as well: inflate then reports that it can make no progress,
        // and without the break the loop would not end.
        if (code != Z_OK && code != Z_STREAM_END) {
            ADD_FAILURE() << "inflate: " << code;
            break;
        }
        // avail_out is the space left over, so the difference is what this round produced; the
        // last round seldom fills the buffer.
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    EXPECT_EQ(stream.avail_in, 0u) << "one gzip member, nothing after it";
    inflateEnd(&stream);
    return out;
}

TEST(GzB64Test, OneGzipMemberAtTheHighestLevelThatRestoresTheInput) {
    // Larger than one buffer, so gunzip has to loop. The product stays below 1.6 billion and fits
    // an int, and the bytes repeat every 251.
    std::string large;
    for (int i = 0; i < 200000; ++i) large += static_cast<char>((i * 7919) % 251);
    // The third input is given its length explicitly, because it starts with a zero byte that
    // would otherwise end it.
    for (const std::string& input : {std::string(), std::string("hello\n"), std::string("\0\xff\x80", 3), large}) {
        const auto text = gz_b64(input);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.find('\n'), std::string::npos);
        const auto bytes = base64_decode(text);
        // A gzip member has a 10-byte header and an 8-byte trailer, so even empty input gives at
        // least 18 bytes. The check also guards the indexing below.
        ASSERT_GE(bytes.size(), 18u);
        EXPECT_EQ(bytes[0], 0x1f);
        EXPECT_EQ(bytes[1], 0x8b);
        EXPECT_EQ(bytes[2], 8);  // deflate
        EXPECT_EQ(bytes[3], 0);  // no name, no comment, no extra field
        EXPECT_EQ(bytes[8], 2);  // the slowest, best compression
        EXPECT_EQ(gunzip(text), input);
    }
}

// Each test gets its own directory and identifier, so files made by one test are not seen by
// another.
class ReportTest : public ::testing::Test {
protected:
    test::ScratchDir dir{"bug-report"};
    std::filesystem::path file(const std::string& name, const std::string& contents) {
        auto path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
    // Neither fixed path is created by these tests, so entries 0 and 1 are error entries. The
    // lambda copies the text, which lets the Sources outlive this call.
    Sources sources(std::string stdin_text = "", std::size_t limit = kMaxAttachmentSize) {
        return Sources{{dir.path() / "config.json", dir.path() / "receipt.json"},
                       [stdin_text] { return stdin_text; },
                       limit};
    }
    Uuid id = Uuid::new_v7();
};

TEST_F(ReportTest, Body) {
    struct Case {
        std::optional<std::string> body;
        std::string stdin_text;
        std::optional<std::string> encoded;  // none: the empty string, no encoding
    };
    // "ignored" is the standard input of the cases that must not read it; if it turned up in the
    // body, the comparison would fail. The " -" case shows that the body is not trimmed before it
    // is compared with "-".
    const std::vector<Case> cases = {
        {std::nullopt, "ignored", std::nullopt},
        {"-", "", ""},
        {"-", "from standard input\n", "from standard input\n"},
        {" -", "ignored", " -"},
        {"It broke", "ignored", "It broke"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.value_or("<none>"));
        Bug bug{false, "title", c.body, {}};
        const auto properties = report_properties(bug, id, sources(c.stdin_text)).properties;
        // Tells the two kinds of empty body apart: no body is a bare empty string, while an empty
        // standard input is encoded and must not be.
        if (!c.encoded) {
            EXPECT_EQ(properties["bug_body"], "");
        } else {
            EXPECT_NE(properties["bug_body"], "");
            EXPECT_EQ(gunzip(properties["bug_body"]), *c.encoded);
        }
    }
}

TEST_F(ReportTest, MissingFixedFilesAndNumberedAttachments) {
    const auto first = file("first.txt", "one");
    const auto second = file("second.bin", std::string("\x00\x01two", 5));
    Bug bug{true, "Title", std::nullopt, {first, second}};
    const auto properties = report_properties(bug, id, sources()).properties;

    // The object yields its keys in sorted order, not in the order they were added, so the
    // attachments come before the "bug_" entries.
    std::vector<std::string> keys;
    for (auto it = properties.begin(); it != properties.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> expected = {
        "attachment_0_error", "attachment_0_name", "attachment_1_error", "attachment_1_name",
        "attachment_2_name", "attachment_2_value_gz_b64", "attachment_3_name", "attachment_3_value_gz_b64",
        "bug_advisory", "bug_body", "bug_title", "bug_uuid"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(properties["bug_uuid"], id.to_string());
    EXPECT_EQ(properties["bug_advisory"], true);
    EXPECT_EQ(properties["bug_title"], "Title");
    EXPECT_EQ(properties["attachment_0_name"], (dir.path() / "config.json").string());
    EXPECT_EQ(properties["attachment_0_error"],
              "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
    EXPECT_EQ(properties["attachment_2_name"], first.string());
    EXPECT_EQ(gunzip(properties["attachment_2_value_gz_b64"]), "one");
    // The contents start with a zero byte, so this also shows that binary data is not cut short.
    EXPECT_EQ(gunzip(properties["attachment_3_value_gz_b64"]), std::string("\x00\x01two", 5));
}

TEST_F(ReportTest, FilesThatAreLeftOutWithAnErrorEntry) {
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test.
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // With a limit of 10 bytes, 11 are refused and 10 are accepted: the limit itself is still
    // allowed.
    const auto big = file("big", std::string(11, 'x'));
    const auto fits = file("fits", std::string(10, 'y'));
    const auto unreadable = file("secret", "s");
    ::chmod(unreadable.c_str(), 0);
    // Root may read a file whatever its permission bits say, so the check on the unreadable file
    // is skipped for it.
    const bool root = ::geteuid() == 0;

    // The six paths become attachments 2 to 7, after the two fixed ones.
    Bug bug{false, "t", std::nullopt, {fifo, "/dev/zero", big, fits, unreadable, "a,b"}};
    const auto properties = report_properties(bug, id, sources("", 10)).properties;
    EXPECT_NE(properties["attachment_2_error"].get<std::string>().find("a FIFO, not a regular file"),
              std::string::npos);
    EXPECT_NE(properties["attachment_3_error"].get<std::string>().find("a character device"), std::string::npos);
    EXPECT_EQ(properties["attachment_4_error"], "Custom { kind: FileTooLarge, error: \"larger than 10 bytes\" }");
    EXPECT_EQ(gunzip(properties["attachment_5_value_gz_b64"]), std::string(10, 'y'));
    if (!root) {
        EXPECT_EQ(properties["attachment_6_error"],
                  "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }");
    }
    // One path, not split at the comma.
    EXPECT_EQ(properties["attachment_7_name"], "a,b");
    EXPECT_TRUE(properties.contains("attachment_7_error"));
}

TEST_F(ReportTest, TheUsersFilesLeftOutAreNamedInWords) {
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto big = file("big", std::string(11, 'x'));
    const auto missing = dir.path() / "missing";
    // The last file fits the limit and so must not appear among the expected lines. The others are
    // listed in the order in which they were given.
    Bug bug{false, "t", std::nullopt, {fifo, big, missing, file("fits", "y")}};
    const std::vector<std::string> expected = {
        "The attachment " + fifo.string() + " was left out of the bug report: it is a FIFO, not a regular file\n",
        "The attachment " + big.string() + " was left out of the bug report: it is larger than 10 bytes\n",
        "The attachment " + missing.string() +
            " was left out of the bug report: it could not be opened: No such file or directory\n",
    };
    // The fixed files, missing here, are not the user's to be told about.
    EXPECT_EQ(report_properties(bug, id, sources("", 10)).left_out, expected);
}

// A directory is not skipped like a FIFO: the read error leaves report_properties as an exception,
// so there is no report at all.
TEST_F(ReportTest, ADirectoryEndsTheReportWithTheReadError) {
    Bug bug{false, "t", std::nullopt, {dir.path()}};
    try {
        (void)report_properties(bug, id, sources());
        ADD_FAILURE() << "a directory was read";
    } catch (const Error& e) {
        EXPECT_EQ(e.display(), "Is a directory (os error 21)");
    }
}

TEST_F(ReportTest, StandardInputIsReadBeforeAnyAttachment) {
    bool attachment_touched = false;
    Sources failing{{dir.path() / "config.json"},
                    [&] {
                        attachment_touched = std::filesystem::exists(dir.path() / "never");
                        throw Error("Bad file descriptor (os error 9)");
                        // Not reached, but it gives the lambda its std::string return type; with
                        // the throw alone it would return void and not fit read_stdin.
                        return std::string();
                    },
                    kMaxAttachmentSize};
    Bug bug{false, "t", "-", {dir.path()}};
    EXPECT_THROW((void)report_properties(bug, id, failing), Error);
    EXPECT_FALSE(attachment_touched);
}

TEST(BugCommandTest, RecordsSendsAndPrintsTheIdentifier) {
    test::ScratchDir dir("bug-command");
    // One client serves both rounds. They use different event names, so each round still finds
    // exactly one event under its own.
    orlimar_ivs::testing::FileClient client(dir.path() / "telemetry");
    for (const bool advisory : {false, true}) {
        SCOPED_TRACE(advisory);
        ::testing::internal::CaptureStdout();
        // The lambda's captures are references to this test's locals, which stay alive because run
        // is done before the output is read below.
        rt::test::run([&]() -> boost::asio::awaitable<void> {
            auto recorder = co_await client.start();
            Bug bug{advisory, "A title", "the body", {}};
            const auto status = co_await bug::bug(std::move(bug), std::move(recorder));
            EXPECT_EQ(status, ExitStatus::success());
            // The client is finished inside the coroutine, before its events are read back.
            co_await client.finish();
        }());
        const auto printed = ::testing::internal::GetCapturedStdout();
        const auto events = client.events(advisory ? "log" : "bug");
        ASSERT_EQ(events.size(), 1u);
        const auto& properties = events[0]["properties"];
        const std::string id = properties["bug_uuid"];
        // Compares the whole of standard output: the notice about sending goes to standard error
        // and must not show up here. The identifier must be the one stored in the event.
        EXPECT_EQ(printed, "Bug report ID: " + id + "\n");
        // The third group starts with 7, the version digit of a time-ordered UUID.
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
        EXPECT_EQ(properties["bug_advisory"], advisory);
        EXPECT_EQ(properties["bug_title"], "A title");
        EXPECT_EQ(gunzip(properties["bug_body"]), "the body");
    }
}

}  // namespace
}  // namespace vz::command::bug
