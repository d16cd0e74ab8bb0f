#include "platform/builder_vm/share_guard.hpp"

#include "process/command.hpp"
#include "runtime/test_support.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vz::platform::builder_vm {
namespace {

namespace fs = std::filesystem;

std::optional<struct stat> status_of(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return status;
}

// Runs `script` with /bin/sh in `dir` under the guard, as QEMU runs.
bool run_guarded(const fs::path& dir, const std::string& script) {
    process::Command shell("/bin/sh");
    shell.args({"-c", script}).current_dir(dir).syscall_filter(share_guard());
    shell.set_stdout(process::Stdio::null).set_stderr(process::Stdio::null);
    return rt::test::run(shell.status()).success();
}

TEST(ShareGuardTest, RefusesPrivilegedFilesAndLetsOrdinaryOnesThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "the refused operations succeed only for root";
    using Check = std::function<void(const fs::path&)>;
    const auto no_special_bits = [](const char* name) -> Check {
        return [name](const fs::path& dir) {
            if (auto status = status_of(dir / name)) EXPECT_EQ(status->st_mode & (S_ISUID | S_ISGID), 0U) << name;
        };
    };
    const auto absent = [](const char* name) -> Check {
        return [name](const fs::path& dir) { EXPECT_FALSE(status_of(dir / name)) << name; };
    };
    struct Case {
        std::string script;  // run in a directory holding `f`, a copy of /bin/true, 0755, owned by root
        bool succeeds;
        Check check;
    };
    const std::vector<Case> cases = {
        {"chmod 4755 f", false, no_special_bits("f")},
        {"chmod 2755 f", false, no_special_bits("f")},
        {"chmod u+s,g+s f", false, no_special_bits("f")},
        {"install -m 4755 /bin/true g", false, no_special_bits("g")},
        {"mkdir -m 2755 d", false, no_special_bits("d")},
        {"python3 -c \"import os; os.open('g', os.O_CREAT | os.O_WRONLY, 0o4755)\"", false, absent("g")},
        {"python3 -c \"import os; os.open('.', os.O_TMPFILE | os.O_WRONLY, 0o2755)\"", false, nullptr},
        {"chown 1000 f", false,
         [](const fs::path& dir) { EXPECT_EQ(status_of(dir / "f")->st_uid, 0U); }},
        {"chgrp 1000 f", false,
         [](const fs::path& dir) { EXPECT_EQ(status_of(dir / "f")->st_gid, 0U); }},
        {"mknod b b 8 0", false, absent("b")},
        {"mknod c c 1 3", false, absent("c")},
        {"python3 -c \"import os; os.setxattr('f', 'user.note', b'x')\"", false,
         [](const fs::path& dir) { EXPECT_LT(::getxattr((dir / "f").c_str(), "user.note", nullptr, 0), 0); }},
        // What builds do every day still works.
        {"chmod 0751 f && cp f g && chmod +x g && mkdir -m 0700 d && mkfifo p && echo x > t && ln -s t l", true,
         [](const fs::path& dir) {
             EXPECT_EQ(status_of(dir / "f")->st_mode & 07777, 0751U);
             EXPECT_EQ(status_of(dir / "d")->st_mode & 07777, 0700U);
             EXPECT_TRUE(S_ISFIFO(status_of(dir / "p")->st_mode));
             EXPECT_TRUE(S_ISLNK(status_of(dir / "l")->st_mode));
         }},
    };
    for (const auto& c : cases) {
        test::ScratchDir scratch("vz-share-guard");
        fs::copy_file("/bin/true", scratch.path() / "f");
        fs::permissions(scratch.path() / "f", fs::perms(0755));
        EXPECT_EQ(run_guarded(scratch.path(), c.script), c.succeeds) << c.script;
        if (c.check) c.check(scratch.path());
    }
}

}  // namespace
}  // namespace vz::platform::builder_vm
