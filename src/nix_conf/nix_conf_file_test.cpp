#include "nix_conf/nix_conf_file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "error/error.hpp"

namespace vz::nix_conf {
namespace {

namespace fs = std::filesystem;
const std::string kText = "# VELTRANE NIX CONFIG\nnew\n";

class NixConfFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vz-nix-conf-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write(const fs::path& p, const std::string& t) { std::ofstream(p) << t; }
    fs::path dir_;
};

TEST_F(NixConfFile, CreatesThenNoop) {
    EXPECT_TRUE(replace_nix_conf(dir_ / "etc", kText, "S"));
    EXPECT_EQ(read(dir_ / "etc/nix.conf"), kText);
    EXPECT_FALSE(replace_nix_conf(dir_ / "etc", kText, "S"));
    EXPECT_FALSE(fs::exists(dir_ / "etc/nix.conf.S"));
}

TEST_F(NixConfFile, ManagedFileReplacedWithoutBackup) {
    fs::create_directories(dir_);
    write(dir_ / "nix.conf", "user stuff\n# VELTRANE NIX CONFIG");
    write(dir_ / "nix.conf.new", "stale");
    EXPECT_TRUE(replace_nix_conf(dir_, kText, "S"));
    EXPECT_EQ(read(dir_ / "nix.conf"), kText);
    EXPECT_FALSE(fs::exists(dir_ / "nix.conf.S"));
    EXPECT_FALSE(fs::exists(dir_ / "nix.conf.new"));
}

TEST_F(NixConfFile, ForeignFilesAreBackedUp) {
    for (const std::string foreign : {"", "substituters = x\n", "\xff# VELTRANE NIX CONFIG"}) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write(dir_ / "nix.conf", foreign);
        EXPECT_TRUE(replace_nix_conf(dir_, kText, "S"));
        EXPECT_EQ(read(dir_ / "nix.conf.S"), foreign);
        EXPECT_EQ(read(dir_ / "nix.conf"), kText);
    }
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "nix.conf");
    EXPECT_TRUE(replace_nix_conf(dir_, kText, "S"));
    EXPECT_TRUE(fs::is_directory(dir_ / "nix.conf.S"));
}

TEST_F(NixConfFile, Links) {
    for (const std::string static_target : {"/etc/static/nix/nix.conf", "/etc//static/nix/nix.conf", "/etc/static/nix/nix.conf/"}) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::create_symlink(static_target, dir_ / "nix.conf");
        EXPECT_TRUE(replace_nix_conf(dir_, kText, "S"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "nix.conf.S")));
        EXPECT_FALSE(fs::is_symlink(dir_ / "nix.conf"));
    }
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write(dir_ / "managed", kText);
    fs::create_symlink(dir_ / "managed", dir_ / "nix.conf");
    EXPECT_TRUE(replace_nix_conf(dir_, kText, "S"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "nix.conf.S"));
    EXPECT_EQ(read(dir_ / "managed"), kText);
}

TEST_F(NixConfFile, ALeftoverLinkAsTemporaryIsRemovedNotWrittenThrough) {
    fs::create_directories(dir_);
    write(dir_ / "victim", "keep");
    for (const fs::path& target : {dir_ / "victim", dir_ / "missing"}) {
        fs::remove(dir_ / "nix.conf");
        fs::create_symlink(target, dir_ / "nix.conf.new");
        EXPECT_TRUE(replace_nix_conf(dir_, kText, "S")) << target;
        EXPECT_EQ(read(dir_ / "nix.conf"), kText);
        EXPECT_FALSE(fs::is_symlink(dir_ / "nix.conf"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "nix.conf.new")));
    }
    EXPECT_EQ(read(dir_ / "victim"), "keep");
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace vz::nix_conf
