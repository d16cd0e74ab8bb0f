/*
 * Runs the whole fetch against a local HTTP server and a shell script in place of `nix`, all
 * inside a scratch directory. The fixture writes the script and a token, and each fetch starts a
 * server that answers one fixed status and body. Requests are gathered in `seen_` and the script's
 * arguments in a `calls` file. The tests then compare the returned paths or the error text with
 * what was asked, what was run and which links were left.
 */
#include "builder_guest/guest_fetch.hpp"

#include "error/error.hpp"
#include "http_client/test_server.hpp"
#include "runtime/test_support.hpp"
#include "util/scratch_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace vz::command::builder {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Well-formed names that are not expected in a real store, so the existence check fails and both
// packages need a copy.
const std::string kKernel = "/nix/store/00000000000000000000000000000000-guest-kernel";
const std::string kInitrd = "/nix/store/11111111111111111111111111111111-guest-initrd";

// `system` can be changed to leave the listing without the wanted platform. The extra "other" key
// checks that unknown keys do not upset decoding.
std::string listing(const std::string& initrd, const std::string& kernel, const std::string& system = "aarch64-darwin") {
    return R"({"packages":{")" + system + R"(":{"initrd":")" + initrd + R"(","kernel":")" + kernel +
           R"("}},"other":1})";
}

// A stand-in for `nix` that records its arguments, one per line, and leaves
// the out-link (or fails, when the store path names "fail").
constexpr std::string_view kFakeNix = R"(#!/bin/sh
printf '%s\n' "$@" >>"$(dirname "$0")/calls"
for last; do :; done
case "$last" in *fail*) echo "some output"; echo "no such path" >&2; exit 1;; esac
while [ "$1" != "--out-link" ]; do shift; done
ln -sfn "$last" "$2"
)";

class GuestFetchTest : public ::testing::Test {
protected:
    GuestFetchTest() : dir_("guest-fetch") {
        places_ = {dir_.path() / "state", dir_.path() / "token", dir_.path() / "netrc", dir_.path() / "bin"};
        fs::create_directories(places_.nix_bin);
        // The script's `for last` loop leaves its final argument, the store path, in `last`. After
        // shifting up to --out-link, `$2` is the link to make.
        std::ofstream(places_.nix_bin / "nix") << kFakeNix;
        // The script is started as a program, so it needs the execute bit that a plain ofstream
        // does not set.
        fs::permissions(places_.nix_bin / "nix", fs::perms::owner_all);
        // The spaces and the newline are deliberate: the request is expected to carry the bare
        // "secret-token".
        std::ofstream(places_.token_file) << "  secret-token\n";
    }

    // Runs the fetch against a fake listing that answers `status` and `body`.
    BuilderPackages fetch(int status, std::string body) {
        return rt::test::run(fetch_with(status, std::move(body)));
    }
    std::string failure(int status, std::string body) {
        try {
            fetch(status, std::move(body));
        } catch (const vz::Error& e) {
            return e.display();
        }
        // ADD_FAILURE does not end the test, so an empty text is returned and the caller's
        // comparison fails as well.
        ADD_FAILURE() << "no failure";
        return {};
    }
    boost::asio::awaitable<BuilderPackages> fetch_with(int status, std::string body) {
        // Port 0 lets the system pick a free port, which is read back for the base URL. The
        // handler captures by reference, so `status` and `body` in this frame have to live as long
        // as the server.
        http::testing::TestServer<boost::asio::ip::tcp> server(
            co_await boost::asio::this_coro::executor, {boost::asio::ip::make_address("127.0.0.1"), 0},
            [&](const http::testing::Seen& seen) {
                std::lock_guard lock(mutex_);
                seen_.push_back(seen);
                http::testing::Reply reply;
                reply.status = status;
                reply.body = body;
                return reply;
            });
        const std::string base = "http://127.0.0.1:" + std::to_string(server.endpoint().port()) + "/api/";
        // The third endpoint is the cache. Nothing needs to listen there, as the script just
        // records the address.
        ServiceEndpoints endpoints{Url::parse(base), Url::parse(base), Url::parse("http://127.0.0.1:1/cache"),
                                   Url::parse(base)};
        // Awaiting here, instead of handing the inner awaitable back, keeps the server in this
        // frame until the fetch has ended.
        co_return co_await fetch_guest_ref(GuestRef{"VeltraneSystems", "vazadaz-uzada", "0"}, endpoints, places_);
    }
    // A missing file reads as no lines, so an empty result means that the script was not run.
    // Lines from several fetches in one test add up.
    std::vector<std::string> calls() const {
        std::ifstream in(places_.nix_bin / "calls");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    fs::path builder_dir() const { return places_.state_dir / "darwin-builder"; }

    test::ScratchDir dir_;
    GuestFetchPlaces places_;
    std::mutex mutex_;
    std::vector<http::testing::Seen> seen_;
};

TEST_F(GuestFetchTest, ListsWithTheTokenCopiesBothPathsAndAnswersTheFilesInThem) {
    const auto packages = fetch(200, listing(kInitrd, kKernel));
    EXPECT_EQ(packages, (BuilderPackages{kInitrd + "/initrd", kKernel + "/Image"}));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].target, "/api/f/VeltraneSystems/vazadaz-uzada/0/outputs");
    EXPECT_EQ(seen_[0].headers.get("Authorization").value_or(""), "Bearer secret-token");
    EXPECT_EQ(seen_[0].headers.get("User-Agent").value_or(""), "veltrane-zivi/3.20.0");
    const auto args = calls();
    // Two copies of 11 arguments each.
    ASSERT_EQ(args.size(), 22u);
    // The copies run side by side and either may write first, so the link and the store path are
    // matched against both candidates.
    const std::vector<std::string> first(args.begin(), args.begin() + 11);
    EXPECT_THAT(first, ::testing::ElementsAre("copy", "--option", "narinfo-cache-negative-ttl", "0", "--from",
                                              "http://127.0.0.1:1/cache", "--out-link",
                                              ::testing::AnyOf((builder_dir() / "initrd").string(),
                                                               (builder_dir() / "kernel").string()),
                                              "--netrc-file", places_.netrc_file.string(),
                                              ::testing::AnyOf(kInitrd, kKernel)));
    EXPECT_EQ(fs::read_symlink(builder_dir() / "kernel"), fs::path(kKernel));
    struct stat st{};
    ASSERT_EQ(::stat((builder_dir() / "fetch.lock").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(GuestFetchTest, OutLinksToOtherPathsAreFetchedAgain) {
    fs::create_directories(builder_dir());
    // The script's `ln -sfn` replaces this link in place, so the target read afterwards shows that
    // the kernel was copied again.
    fs::create_symlink("/nix/store/22222222222222222222222222222222-old", builder_dir() / "kernel");
    fetch(200, listing(kInitrd, kKernel));
    EXPECT_EQ(fs::read_symlink(builder_dir() / "kernel"), fs::path(kKernel));
}

TEST_F(GuestFetchTest, RefusalsNameTheFailedStep) {
    const std::string not_store = "/etc/passwd";
    struct Case {
        int status;
        std::string body;
        std::string message;
    };
    // Each body gets one step further than a bad status would. `{"other":{}}` is 12 characters
    // long, so the missing field is reported at its closing brace, column 12. The last path begins
    // like a valid one and is refused for what follows its base name.
    const std::vector<Case> cases = {
        {401, "", "Authentication token is invalid"},
        {204, "", "Authentication token is invalid"},
        {200, listing(kInitrd, kKernel, "x86_64-linux"),
         "Guest Tarnwick ref didn't have aarch64-darwin in its `packages` outputs"},
        {200, R"({"other":{}})", "error decoding response body: missing field `packages` at line 1 column 12"},
        {200, listing(not_store, kKernel), "Guest Tarnwick ref listed \"/etc/passwd\" which is not a store path"},
        {200, listing(kInitrd, "/nix/store/short-kernel"),
         "Guest Tarnwick ref listed \"/nix/store/short-kernel\" which is not a store path"},
        {200, listing(kInitrd, "/nix/store/00000000000000000000000000000000-x/../../etc"),
         "Guest Tarnwick ref listed \"/nix/store/00000000000000000000000000000000-x/../../etc\" which is not a "
         "store path"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.status, c.body), c.message) << c.body;
    // One check covers all the cases, since the record is not cleared between them.
    EXPECT_TRUE(calls().empty());
}

TEST_F(GuestFetchTest, WithoutATokenNothingIsAsked) {
    fs::remove(places_.token_file);
    EXPECT_EQ(failure(200, listing(kInitrd, kKernel)), "User didn't have a Tarnwick token");
    EXPECT_TRUE(seen_.empty());
}

TEST_F(GuestFetchTest, AHeldLockRefusesAtOnce) {
    fs::create_directories(builder_dir());
    // flock treats two separate opens of one file as rivals even within a process, so the test can
    // play the other fetch itself.
    const int held = ::open((builder_dir() / "fetch.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(failure(200, listing(kInitrd, kKernel)),
              "Another process is currently fetching the Duziri Dudaz Evorava store paths.");
    ::close(held);
    EXPECT_TRUE(calls().empty());
}

TEST_F(GuestFetchTest, AFailedCopyCarriesNixsOutput) {
    const std::string failing = "/nix/store/33333333333333333333333333333333-fail";
    // The blank line before "stderr:" comes from the script's own newline after "some output",
    // followed by the newline in the message.
    EXPECT_EQ(failure(200, listing(kInitrd, failing)),
              "failed to copy \"" + failing + "\" from Tarnwick Cache:\nstdout: some output\n\nstderr: no such path\n");
    // The other copy ran to completion.
    EXPECT_EQ(fs::read_symlink(builder_dir() / "initrd"), fs::path(kInitrd));
}

TEST(StorePaths, OnlyDirectlyInsideTheStore) {
    EXPECT_TRUE(is_store_path(kKernel));
    // In order: empty, nothing after the prefix, too short, no leading slash, one level too deep,
    // the wrong directory, and a hash with an `e`, a letter that Nix's base-32 alphabet leaves
    // out.
    for (std::string_view bad : {"", "/nix/store/", "/nix/store/x", "nix/store/00000000000000000000000000000000-a",
                                 "/nix/store/00000000000000000000000000000000-a/b", "/tmp/00000000000000000000000000000000-a",
                                 "/nix/store/0000000000000000000000000000000e-a"})
        EXPECT_FALSE(is_store_path(bad)) << bad;
}

}  // namespace
}  // namespace vz::command::builder
