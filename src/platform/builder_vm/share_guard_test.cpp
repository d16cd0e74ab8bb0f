#include "platform/builder_vm/share_guard.hpp"

#include "process/command.hpp"
#include "runtime/test_support.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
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

// Runs `script` with /bin/sh in `dir`, under the guard as QEMU runs unless
// `guarded` is false.
process::ExitStatus run_script(const fs::path& dir, const std::string& script, bool guarded = true) {
    process::Command shell("/bin/sh");
    shell.args({"-c", script}).current_dir(dir);
    if (guarded) shell.syscall_filter(share_guard());
    shell.set_stdout(process::Stdio::null).set_stderr(process::Stdio::null);
    return rt::test::run(shell.status());
}

bool run_guarded(const fs::path& dir, const std::string& script) { return run_script(dir, script).success(); }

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

// A Python program that makes one raw system call and exits with its errno
// (0 when it succeeded).
std::string raw_call(const std::string& call) {
    return "python3 -c \"import ctypes, sys\n"
           "libc = ctypes.CDLL(None, use_errno=True)\n"
           "class XattrArgs(ctypes.Structure):\n"
           "    _fields_ = [('value', ctypes.c_uint64), ('size', ctypes.c_uint32), ('flags', ctypes.c_uint32)]\n"
           "value = b'x'\n"
           "args = XattrArgs(ctypes.cast(value, ctypes.c_void_p).value, 1, 0)\n"
           "sys.exit(0 if libc.syscall(" +
           call + ") == 0 else ctypes.get_errno())\"";
}

// Tools probing for extended attributes take ENOTSUP as a file system without
// them; ENOSYS, as an older kernel, makes callers fall back to older calls.
TEST(ShareGuardTest, AnswersAttributeWritesAndNewerCallsAsTheirProbesExpect) {
    if (::geteuid() != 0) GTEST_SKIP() << "the attribute writes succeed only for root";
    constexpr int kAtFdcwd = -100;
    // The arguments after the directory: path, flags, name, struct xattr_args and its size.
    constexpr const char* kAttributeArgs = "b'f', 0, b'user.note', ctypes.byref(args), ctypes.c_size_t(16)";
    struct Case {
        std::string call;  // run in a directory holding the file `f`
        int error;
    };
    const std::vector<Case> cases = {
        {"python3 -c \"import errno, os, sys\n"
         "try: os.setxattr('f', 'user.note', b'x')\n"
         "except OSError as e: sys.exit(e.errno)\"",
         ENOTSUP},
        {"python3 -c \"import errno, os, sys\n"
         "try: os.setxattr('f', 'trusted.note', b'x', follow_symlinks=False)\n"
         "except OSError as e: sys.exit(e.errno)\"",
         ENOTSUP},
        {"python3 -c \"import errno, os, sys\n"
         "fd = os.open('f', os.O_RDONLY)\n"
         "try: os.setxattr(fd, 'security.capability', b'x')\n"
         "except OSError as e: sys.exit(e.errno)\"",
         ENOTSUP},
        // setxattrat (463).
        {raw_call(fmt::format("463, {}, {}", kAtFdcwd, kAttributeArgs)), ENOTSUP},
        // getxattrat (464), above every call the filter knows.
        {raw_call(fmt::format("464, {}, {}", kAtFdcwd, kAttributeArgs)), ENOSYS},
    };
    for (const auto& c : cases) {
        test::ScratchDir scratch("vz-share-guard");
        std::ofstream(scratch.path() / "f") << "text";
        if (c.error == ENOSYS && run_script(scratch.path(), c.call, false).code() == ENOSYS)
            continue;  // this kernel does not have the call either
        EXPECT_EQ(run_script(scratch.path(), c.call).code(), c.error) << c.call;
        EXPECT_LT(::getxattr((scratch.path() / "f").c_str(), "user.note", nullptr, 0), 0) << c.call;
    }
}

}  // namespace
}  // namespace vz::platform::builder_vm
