/*
 * Checks, on real files in a scratch directory, which edits move the digest and which leave it
 * alone. The table-driven test appends to one file per case and compares digests before and after;
 * the separate test covers a netrc named by absolute path, which a fixed table cannot hold because
 * the directory is only known at run time.
 */
#include "command/start_nix_daemon/nix_daemon_inputs.hpp"

#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vz::command {
namespace {

namespace fs = std::filesystem;

struct InputsCase {
    const char* what;
    const char* nix_conf;
    const char* changed;  // the file changed after the first digest, beside nix.conf
    bool counts;
};

class NixDaemonInputsTest : public ::testing::TestWithParam<InputsCase> {};

TEST_P(NixDaemonInputsTest, ADigestChangesWithWhatNixDaemonReadsOnly) {
    const auto& param = GetParam();
    vz::test::ScratchDir scratch{"vz-inputs"};
    const fs::path dir = scratch.path();
    // The stream is a temporary, closed at the end of the statement, so the bytes are on file
    // before any digest is taken.
    std::ofstream(dir / "nix.conf") << param.nix_conf;
    // Each file a case may change exists beforehand, so the change is one of content and not of a
    // file appearing.
    for (const char* name : {"custom.conf", "deeper.conf", "tokens", "netrc", "unrelated"})
        std::ofstream(dir / name) << name << "\n";
    // A loop of includes ends at the files already read.
    std::ofstream(dir / "deeper.conf") << "include nix.conf\n";
    const NixDaemonInputs inputs{dir / "nix.conf"};
    const Digest before = inputs.digest();
    EXPECT_EQ(inputs.digest(), before) << "the same files, the same digest";
    std::ofstream(dir / param.changed, std::ios::app) << "changed\n";
    EXPECT_EQ(inputs.digest() != before, param.counts) << param.what;
}

// The netrc named in the /nonexistent case fails to open in both digests and is recorded alike, so
// only the default netrc's edit could make them differ, and it is not read.
INSTANTIATE_TEST_SUITE_P(
    Cases, NixDaemonInputsTest,
    ::testing::Values(
        InputsCase{"nix.conf itself", "substituters = a\n", "nix.conf", true},
        InputsCase{"an included file", "!include custom.conf\n", "custom.conf", true},
        InputsCase{"a file included by an included one", "include custom.conf\ninclude deeper.conf\n",
                   "deeper.conf", true},
        InputsCase{"Nix's default netrc once nix.conf names another", "netrc-file = /nonexistent/tokens\n", "netrc",
                   false},
        InputsCase{"Nix's default netrc when none is named", "substituters = a\n", "netrc", true},
        InputsCase{"a commented-out include", "# !include custom.conf\n", "custom.conf", false},
        InputsCase{"a file nix.conf does not name", "!include custom.conf\n", "unrelated", false}));

// The netrc is read where nix.conf says, by its absolute path.
TEST(NixDaemonInputs, TheNetrcNixConfNamesCounts) {
    vz::test::ScratchDir scratch{"vz-inputs"};
    const fs::path dir = scratch.path();
    std::ofstream(dir / "nix.conf") << "netrc-file = " << (dir / "tokens").string() << "\n";
    std::ofstream(dir / "tokens") << "machine a password b\n";
    const NixDaemonInputs inputs{dir / "nix.conf"};
    const Digest before = inputs.digest();
    // Same length as before, 21 bytes, so only the digest of the content can tell the two apart.
    std::ofstream(dir / "tokens") << "machine a password c\n";
    EXPECT_NE(inputs.digest(), before);
    fs::remove(dir / "tokens");
    EXPECT_NE(inputs.digest(), before) << "a netrc gone counts as a change";
}

}  // namespace
}  // namespace vz::command
