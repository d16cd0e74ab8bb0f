/*
 * Checks the path from build description to VmConfig against real files in a scratch directory,
 * and the step from VmConfig to QEMU arguments purely on strings. The fixture builds a valid
 * description that each test alters in one respect, runs create_config on it and collects the
 * printed lines, so a test can look at the configuration, the files left behind and the notes. No
 * virtual machine is started.
 */
#include "platform/builder_vm/vm_config.hpp"

#include "util/scratch_dir.hpp"
#include "error/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace vz::platform::builder_vm {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Paths lie below one scratch directory: top() plays the outer temporary directory and build() the
// build's own directory inside it. build() is deliberately not created here, so tests can see
// whether create_config made it.
class VmConfigTest : public ::testing::Test {
protected:
    VmConfigTest() : dir_("vmconfig") {
        fs::create_directories(top() / "attrs");
        host_.nix_store = dir_.path() / "store";
        // Only named, not created, so Rosetta counts as not installed until a test makes the
        // directory. The store need not exist either, as its share is added without a look at the
        // disk.
        host_.rosetta_directory = dir_.path() / "rosetta";
    }

    fs::path top() const { return dir_.path() / "top"; }
    fs::path build() const { return top() / "build"; }

    // A complete description with an empty environment, which by itself yields two shares and no
    // network.
    nlohmann::json description(std::string system = "aarch64-linux") const {
        return {{"args", {"-e", "builder.sh"}}, {"builder", "/bin/sh"}, {"env", nlohmann::json::object()},
                {"realStoreDir", "/nix/store"}, {"storeDir", "/nix/store"}, {"system", system},
                {"tmpDir", build().string()}, {"tmpDirInSandbox", "/build"}, {"topTmpDir", top().string()}};
    }

    VmInfo create(const nlohmann::json& doc, std::uint8_t loglevel = 7) {
        return create_text(doc.dump(), loglevel);
    }
    // Takes the text as it is, so a test can check that the very same bytes are written. The
    // request uses 1 GiB and 2 CPUs, both within the limits.
    VmInfo create_text(std::string text, std::uint8_t loglevel = 7) {
        VmRequest request{1024ull * 1024 * 1024, 2, std::move(text), "/k/Image", "/i/initrd", loglevel};
        return create_config(request, host_, [this](std::string_view line) { printed_.emplace_back(line); });
    }
    // Returns the lines of the expected VmFailure. Other exceptions pass through and fail the
    // test; a run without one is recorded as a failure and gives an empty list.
    std::vector<std::string> failure(const nlohmann::json& doc) {
        try {
            create(doc);
        } catch (const VmFailure& f) {
            return f.lines();
        }
        ADD_FAILURE() << "no failure";
        return {};
    }

    test::ScratchDir dir_;
    VmHost host_;
    std::vector<std::string> printed_;
};

TEST_F(VmConfigTest, WritesTheDocumentSharesTheBuildAndTheStoreAndRemovesAStaleExitCode) {
    fs::create_directories(build());
    std::ofstream(build() / ".exitcode") << "0";
    // Indented output differs from what dump() gives by default, so the comparison below would
    // notice a document that was parsed and written anew.
    const std::string text = description().dump(2);
    const VmInfo info = create_text(text);
    EXPECT_EQ(info.build_root, build());
    std::ifstream written(build() / "builder.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), text);
    EXPECT_FALSE(fs::exists(build() / ".exitcode"));
    EXPECT_EQ(info.conf.command_line, "console=hvc0 init=/init rw panic=1 no_timer_check loglevel=7");
    EXPECT_THAT(info.conf.shares, ElementsAre(Share{"buildroot", build(), false}, Share{"nix-store", host_.nix_store, false}));
    EXPECT_FALSE(info.conf.network);
}

TEST_F(VmConfigTest, InvalidDocumentsEndBeforeAnythingIsWritten) {
    auto doc = description();
    doc.erase("tmpDirInSandbox");
    const auto lines = failure(doc);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("Nix provided an invalid builder info JSON document: missing field `tmpDirInSandbox`"));
    // The absent directory shows that decoding happens before create_config touches the disk.
    EXPECT_FALSE(fs::exists(build()));
}

TEST_F(VmConfigTest, RosettaOnlyForX86AndOnlyWhenInstalled) {
    // The same description is used twice, and only the Rosetta directory created in between
    // changes the outcome.
    EXPECT_THAT(failure(description("x86_64-linux")),
                ElementsAre("Rosetta2 is not installed", "Cannot build x86_64-linux derivation"));
    fs::create_directories(host_.rosetta_directory);
    const VmInfo info = create(description("x86_64-linux"));
    ASSERT_EQ(info.conf.shares.size(), 3u);
    EXPECT_EQ(info.conf.shares[2], (Share{"rosetta", host_.rosetta_directory, true}));
}

TEST_F(VmConfigTest, NetworkOnlyForFixedOutputBuilds) {
    std::ofstream(top() / "attrs" / ".attrs.json") << R"({"outputHash":"sha256-x"})";
    std::ofstream(top() / "plain.json") << R"({"name":"x"})";
    std::ofstream(top() / "list.json") << "[1]";
    fs::create_directories(dir_.path() / "outside");
    // This file does hold "outputHash", so if the ".." path or the link were followed out of
    // top(), the network would come on and the case would fail.
    std::ofstream(dir_.path() / "outside" / "a.json") << R"({"outputHash":"x"})";
    // The link's own name lies inside top(); only resolving it reveals that the target does not.
    fs::create_symlink(dir_.path() / "outside" / "a.json", top() / "link.json");
    struct Case {
        nlohmann::json env;
        bool network;
        std::vector<std::string> printed;
    };
    // Each case gives the environment, the expected network setting and the exact lines printed.
    // The slashes around "/attrs/.attrs.json/" must be trimmed for the file to be found. The last
    // case shows that a missing attributes file prints its note but does not cancel the
    // "outputHash" of the environment.
    const std::vector<Case> cases = {
        {nlohmann::json::object(), false, {}},
        {{{"outputHash", "sha256-x"}}, true, {}},
        {{{"NIX_ATTRS_JSON_FILE", "/attrs/.attrs.json/"}}, true, {}},
        {{{"NIX_ATTRS_JSON_FILE", "plain.json"}}, false, {}},
        {{{"NIX_ATTRS_JSON_FILE", "missing.json"}}, false, {"Failed to read structured attrs JSON file"}},
        {{{"NIX_ATTRS_JSON_FILE", "list.json"}}, false, {"Failed to deserialize structured attrs JSON"}},
        {{{"NIX_ATTRS_JSON_FILE", "/../outside/a.json"}}, false, {"Failed to read structured attrs JSON file"}},
        {{{"NIX_ATTRS_JSON_FILE", "link.json"}}, false, {"Failed to read structured attrs JSON file"}},
        {{{"NIX_ATTRS_JSON_FILE", "missing.json"}, {"outputHash", "x"}}, true, {"Failed to read structured attrs JSON file"}},
    };
    for (const auto& c : cases) {
        // The fixture keeps adding to printed_, so without this the lines of earlier cases would
        // be counted again.
        printed_.clear();
        auto doc = description();
        doc["env"] = c.env;
        EXPECT_EQ(create(doc).conf.network, c.network) << c.env.dump();
        EXPECT_EQ(printed_, c.printed) << c.env.dump();
    }
}

TEST_F(VmConfigTest, RefusesWhatTheFrameworkWouldNotRun) {
    auto doc = description();
    // Zero CPUs with a valid memory size, so only the CPU limit can refuse it.
    VmRequest request{1024ull * 1024 * 1024, 0, doc.dump(), "k", "i", 0};
    const auto print = [](std::string_view) {};
    EXPECT_THROW(create_config(request, host_, print), VmFailure);
    // The CPU count is made valid first because validate() tests it before the memory size. 1000
    // bytes then breaks both memory rules: it is below 128 MiB and not a multiple of 1 MiB.
    request.cpu_count = 1;
    request.memory_size = 1000;
    try {
        create_config(request, host_, print);
        ADD_FAILURE();
    } catch (const VmFailure& f) {
        EXPECT_THAT(f.lines()[0], HasSubstr("Config is invalid: "));
    }
}

TEST(QemuArguments, ShareTheTaggedDirectoriesWithCommasEscapedAndNetworkOnlyWhenAsked) {
    VmConfig conf;
    // 8 GiB in bytes, expected back below as "8589934592B" with its unit.
    conf.memory_size = 8589934592;
    conf.cpu_count = 4;
    conf.kernel = "/nix/store/k/Image";
    conf.initrd = "/nix/store/i/initrd";
    conf.command_line = kernel_command_line(0);
    // One path with a comma and one read-only share cover the escaping and the optional
    // readonly=on.
    conf.shares = {{"buildroot", "/tmp/a,b", false}, {"rosetta", "/r", true}};
    auto args = qemu_arguments(conf, Accelerator::tcg);
    // Collects the value after each occurrence of an option, in order. It holds args by reference,
    // so it also sees the second list assigned further down.
    const auto after = [&](std::string_view option) {
        std::vector<std::string> values;
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == option) values.push_back(args[i + 1]);
        return values;
    };
    EXPECT_THAT(after("-accel"), ElementsAre("tcg"));
    EXPECT_THAT(after("-m"), ElementsAre("8589934592B"));
    EXPECT_THAT(after("-smp"), ElementsAre("4"));
    EXPECT_THAT(after("-append"), ElementsAre("console=hvc0 init=/init rw panic=1 no_timer_check loglevel=0"));
    EXPECT_THAT(after("-fsdev"), ElementsAre("local,id=share0,path=/tmp/a,,b,security_model=none",
                                             "local,id=share1,path=/r,security_model=none,readonly=on"));
    EXPECT_THAT(after("-device"), ::testing::Contains("virtio-9p-pci,fsdev=share1,mount_tag=rosetta"));
    // An empty matcher: the option must not occur at all while network is false.
    EXPECT_THAT(after("-netdev"), ElementsAre());
    EXPECT_THAT(args, ::testing::Contains("-no-reboot"));
    EXPECT_THAT(args, ::testing::Contains("-S"));

    conf.network = true;
    args = qemu_arguments(conf, Accelerator::kvm);
    EXPECT_THAT(after("-netdev"), ElementsAre("user,id=net0"));
    EXPECT_THAT(after("-accel"), ElementsAre("kvm"));
}

TEST(VmFailure, IsATypedErrorReportOfItsFirstLine) {
    // Two lines, to show that the later one is kept and the order stays.
    const VmFailure failure(std::vector<std::string>{"Rosetta2 is not installed", "Cannot build"});
    EXPECT_TRUE(vz::test::is_in_error_family(failure));
    EXPECT_THAT(failure.lines(), ElementsAre("Rosetta2 is not installed", "Cannot build"));
}

}  // namespace
}  // namespace vz::platform::builder_vm
