/*
 * Checks the error texts, the walk that gathers a package's files, the two listing parsers, and
 * the fetch and install steps. For the steps, a shell script takes the place of `bin/nix`: it logs
 * its arguments and exits with a status the test has written to a file, so neither Nix nor a
 * network is needed. A test sets the statuses, runs the coroutine to its end and then compares the
 * logged calls. The two tests that enter install_packages expect it to throw before a scratch
 * profile is built.
 */
#include "profile/profile.hpp"

#include "error/error.hpp"
#include "profile/error.hpp"
#include "profile/file_set.hpp"
#include "profile/nixenv.hpp"
#include "profile/nixprofile.hpp"
#include "runtime/test_support.hpp"
#include "util/scratch_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vz::profile {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr log::Target kTestLog{"veltrane_zivi::profile::test"};

// A missing file reads as empty text, which calls() turns into an empty list of calls.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_executable(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the script is complete
    // before anything runs it.
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

ProfileFailure kind_of(const vz::Error& error) {
    const auto* cause = error.find<ProfileError>();
    // Without a ProfileError cause the result is -1 cast to the enum, so the comparison reports a
    // mismatch and no null pointer is read.
    return cause ? cause->kind() : static_cast<ProfileFailure>(-1);
}

TEST(ProfileError, DisplayTexts) {
    // The quote in the second path checks that paths are escaped in the list.
    EXPECT_EQ(std::string(ProfileError::path_conflict("/nix/store/b", {"bin/nix", "a\"b"}).what()),
              "The following package has paths that intersect with other paths in other packages you want to "
              "install: /nix/store/b. Paths: [\"bin/nix\", \"a\\\"b\"]");
    EXPECT_EQ(std::string(ProfileError::cache_fetch("/nix/store/x").what()), "Could not fetch /nix/store/x from Tarnwick Cache");
    EXPECT_EQ(std::string(ProfileError::no_root_home().what()), "Could not identify a home directory for root");

    // 256 is a raw wait status: exit code 1 stands in the second byte, 1 * 256. The stderr bytes
    // are not valid UTF-8 and so are expected as numbers, while stdout is shown as text.
    process::Output output{process::ExitStatus::from_raw(256), "out", std::string("\xff\x01", 2)};
    EXPECT_EQ(std::string(ProfileError::nix_command("label", output).what()),
              "Failed to run the nix command `label`: Output { status: ExitStatus(unix_wait_status(256)), "
              "stdout: \"out\", stderr: [255, 1] }");
}

TEST(FileSet, FollowsLinksAndSkipsWhatCannotBeRead) {
    test::ScratchDir scratch("vz-fileset");
    const fs::path store = scratch.path();
    fs::create_directories(store / "target/share/doc");
    std::ofstream(store / "target/share/doc/README") << "x";
    fs::create_directories(store / "pkg");
    std::ofstream(store / "pkg/file") << "x";
    // Files behind this link are expected under the link's own name, as bin/share/doc/README, not
    // under the target's path.
    fs::create_directory_symlink(store / "target", store / "pkg/bin");
    fs::create_symlink(store / "pkg/file", store / "pkg/alias");
    fs::create_symlink(store / "missing", store / "pkg/dangling");
    // Leads back to the package itself. A walk that followed it blindly would not end; nothing
    // below `loop` is expected.
    fs::create_directory_symlink(store / "pkg", store / "pkg/loop");
    std::ofstream(store / "single") << "x";

    EXPECT_EQ(collect_children(store / "pkg", kTestLog),
              (FileSet{"file", "alias", "bin/share/doc/README"}));
    // A root that is a plain file has no path relative to itself, so its one entry is the empty
    // path.
    EXPECT_EQ(collect_children(store / "single", kTestLog), FileSet{""});
    EXPECT_EQ(shared_paths(FileSet{"a", "bin/nix"}, FileSet{"bin/nix", "c"}), std::vector<fs::path>{"bin/nix"});
}

TEST(Listings, NixEnvAndNixProfileShapes) {
    EXPECT_TRUE(nix_env_output_paths("{}").empty());
    // The listing names `out` first, yet the path of `man` is expected first: the order is by
    // output name, not by position in the text.
    EXPECT_EQ(nix_env_output_paths(R"({"nix-2.8":{"name":"nix","outputs":{"out":"/nix/store/a","man":"/nix/store/b"}}})"),
              (std::vector<std::string>{"/nix/store/b", "/nix/store/a"}));
    try {
        nix_env_output_paths(R"({"nix":{"name":"nix"}})");
        FAIL();
    } catch (const vz::Error& e) {
        EXPECT_EQ(kind_of(e), ProfileFailure::Deserialization);
        EXPECT_THAT(e.display(), HasSubstr("missing field `outputs`"));
    }
    EXPECT_EQ(nix_profile_elements(R"({"version":3,"elements":{"nix":{"storePaths":["/nix/store/a"]}}})"),
              (std::map<std::string, std::vector<std::string>>{{"nix", {"/nix/store/a"}}}));
    // In turn: elements as an array, the key `elements` given twice, and an element without
    // storePaths.
    for (const char* bad : {R"({"elements":[]})", R"({"elements":{},"elements":{}})", R"({"elements":{"x":{}}})"}) {
        try {
            nix_profile_elements(bad);
            ADD_FAILURE() << bad;
        } catch (const vz::Error& e) {
            EXPECT_EQ(kind_of(e), ProfileFailure::Deserialization) << bad;
        }
    }
}

// A `bin/nix` that records each call's arguments (one per line, then "--")
// and its environment, and exits with the status named by a file: the verify
// status, and the copy status.
class FakeNix : public ::testing::Test {
protected:
    // Declared first because the initializers of the two log paths below use it.
    test::ScratchDir scratch{"vz-fakenix"};
    fs::path log = scratch.path() / "calls";
    fs::path env_log = scratch.path() / "env";

    void SetUp() override {
        // Six option arguments come before the subcommand, so the script finds it in $7.
        // Subcommands other than store and copy exit with 0. Calls are appended to the log, while
        // the environment file is overwritten and holds the last call only.
        write_executable(scratch.path() / "root/bin/nix",
                         "#!/bin/sh\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\n"
                         "echo -- >> '" + log.string() + "'\n"
                         "env > '" + env_log.string() + "'\n"
                         "case \"$7\" in store) exit $(cat '" + (scratch.path() / "verify").string() + "');; "
                         "copy) exit $(cat '" + (scratch.path() / "copy").string() + "');; esac\n"
                         "exit 0\n");
        // By default a path is not valid and cannot be copied; a test sets 0 for the step that
        // should succeed.
        set_exit("verify", 1);
        set_exit("copy", 1);
    }

    void set_exit(const char* which, int status) { std::ofstream(scratch.path() / which) << status; }

    std::vector<std::vector<std::string>> calls() const {
        // Starts with one open call; each "--" closes it and opens the next. The lines a, --, b,
        // -- give {a}, {b} and an empty third entry, which the pop_back removes.
        std::vector<std::vector<std::string>> out(1);
        std::istringstream lines(read_file(log));
        for (std::string line; std::getline(lines, line);) {
            if (line == "--") out.emplace_back();
            else out.back().push_back(line);
        }
        out.pop_back();
        return out;
    }

    Profile profile() const { return Profile{scratch.path() / "root", scratch.path() / "profile", {}, true}; }
};

TEST_F(FakeNix, AValidPathCostsOneVerifyWithTheOptionsFirst) {
    // With the path already valid, no copy may follow. The two variables are set in this process
    // to show that the command does not inherit them, and unset afterwards so that later tests do
    // not see them.
    set_exit("verify", 0);
    ::setenv("NIX_REMOTE", "daemon", 1);
    ::setenv("NIX_PROFILE", "/elsewhere", 1);
    const auto p = profile();
    rt::test::run(p.fetch_path("/nix/store/abc-nix", scratch.path() / "pkg-0", AuthenticationState::LoggedIn));
    ::unsetenv("NIX_REMOTE");
    ::unsetenv("NIX_PROFILE");

    EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{
                           {"--option", "substitute", "false", "--option", "post-build-hook", "", "store", "verify",
                            "--option", "narinfo-cache-negative-ttl", "0", "--recursive", "/nix/store/abc-nix"}}));
    const std::string env = read_file(env_log);
    EXPECT_THAT(env, Not(HasSubstr("NIX_REMOTE=")));
    EXPECT_THAT(env, Not(HasSubstr("NIX_PROFILE=")));
    EXPECT_THAT(env, HasSubstr("HOME="));
}

TEST_F(FakeNix, CopiesFromTheSourceOfTheLoginState) {
    // The verify status stays 1, so each fetch goes on to the copy: call 0 is the verify, call 1
    // the copy.
    set_exit("copy", 0);
    const auto p = profile();
    for (auto [state, source] : {std::pair{AuthenticationState::LoggedIn, "https://cache.tarnwick.dev"},
                                 std::pair{AuthenticationState::InvalidToken, "https://install.veltrane.systems"}}) {
        // The script appends, so without this the second round would find four calls instead of
        // two.
        fs::remove(log);
        rt::test::run(p.fetch_path("/nix/store/abc-nix", scratch.path() / "pkg-0", state));
        const auto made = calls();
        ASSERT_EQ(made.size(), 2u);
        // Skips the six leading option arguments, so the comparison starts at the subcommand.
        EXPECT_EQ(std::vector<std::string>(made[1].begin() + 6, made[1].end()),
                  (std::vector<std::string>{"copy", "--option", "narinfo-cache-negative-ttl", "0", "--from", source,
                                            "/nix/store/abc-nix", "--out-link", (scratch.path() / "pkg-0").string()}));
    }
}

TEST_F(FakeNix, FiveFailedCopiesGiveCacheFetch) {
    auto p = profile();
    // The second package is there to show that the first failure ends the whole fetch.
    p.packages = {"/nix/store/abc-nix", "/nix/store/def-other"};
    try {
        rt::test::run(p.fetch_all_packages(scratch.path(), AuthenticationState::LoggedOut));
        FAIL();
    } catch (const vz::Error& e) {
        EXPECT_EQ(kind_of(e), ProfileFailure::CacheFetch);
        EXPECT_EQ(e.display(), "Could not fetch /nix/store/abc-nix from Tarnwick Cache");
    }
    EXPECT_EQ(calls().size(), 6u);  // one verify, five copies; the second package is never tried
}

TEST_F(FakeNix, AMissingNixIsAStartFailureNamingTheStep) {
    // There is no `bin/nix` under this root, so the command cannot even start, which is a
    // different failure from a nonzero exit.
    Profile p{scratch.path() / "nowhere", scratch.path() / "profile", {"/nix/store/abc-nix"}, true};
    try {
        rt::test::run(p.fetch_all_packages(scratch.path(), AuthenticationState::LoggedOut));
        FAIL();
    } catch (const vz::Error& e) {
        EXPECT_EQ(kind_of(e), ProfileFailure::StartNixCommand);
        // The system's own message follows the colon and is left out of the comparison.
        EXPECT_THAT(e.display(), HasSubstr("Failed to start the nix command `Verifying \"/nix/store/abc-nix\" in the local store`: "));
    }
}

// A scratch directory that cannot be made is CreateTempDir with its system error.
TEST_F(FakeNix, AScratchDirectoryThatCannotBeMadeIsCreateTempDir) {
    // A plain file as TMPDIR gives ENOTDIR when a directory is made inside it; a missing one gives
    // ENOENT.
    std::ofstream(scratch.path() / "file") << "";
    struct Case {
        fs::path tmpdir;
        int error;
    };
    const char* const old = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the text `old` points to. Afterwards `old` only tells
    // whether the variable was set, so that an unset one is unset again and not left empty.
    const std::string kept = old ? old : "";
    for (const auto& c : {Case{scratch.path() / "file", ENOTDIR}, Case{scratch.path() / "missing", ENOENT}}) {
        ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
        try {
            rt::test::run(profile().install_packages(AuthenticationState::LoggedOut, true));
            ADD_FAILURE() << "installed with TMPDIR " << c.tmpdir;
        } catch (const vz::Error& e) {
            EXPECT_EQ(kind_of(e), ProfileFailure::CreateTempDir) << e.alternate();
            EXPECT_EQ(e.display(), "Failed to create a temp dir: " + std::generic_category().message(c.error));
        }
    }
    if (old) ::setenv("TMPDIR", kept.c_str(), 1);
    else ::unsetenv("TMPDIR");
    // The fetch directory is made before the first Nix command, so the script has not run and its
    // log does not exist.
    EXPECT_FALSE(fs::exists(log)) << "nothing was fetched";
}

TEST_F(FakeNix, ConflictingNewPackagesAreRefusedBeforeAnyScratchProfile) {
    for (const char* name : {"a", "b"}) {
        fs::create_directories(scratch.path() / name / "bin");
        std::ofstream(scratch.path() / name / "bin/nix") << name;
        // Both packages have a `share` directory but no file in common there. Only bin/nix is
        // expected in the message, so a shared directory alone is no conflict.
        fs::create_directories(scratch.path() / name / "share" / name);
    }
    // Both packages count as valid, so the fetch passes without a copy and the conflict check is
    // reached.
    set_exit("verify", 0);
    auto p = profile();
    p.packages = {scratch.path() / "a", scratch.path() / "b"};
    try {
        rt::test::run(p.install_packages(AuthenticationState::LoggedOut, true));
        FAIL();
    } catch (const vz::Error& e) {
        EXPECT_EQ(kind_of(e), ProfileFailure::PathConflict);
        // The packages are compared in order, each with the files seen before it, so the second
        // one, b, is named.
        EXPECT_THAT(e.display(), HasSubstr((scratch.path() / "b").string() + ". Paths: [\"bin/nix\"]"));
    }
    // Index 6 is the subcommand after the six option arguments. Building a scratch profile starts
    // with `nix build`, so its absence shows that none was begun.
    for (const auto& call : calls()) EXPECT_NE(call.at(6), "build");
}

}  // namespace
}  // namespace vz::profile
