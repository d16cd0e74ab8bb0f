#include "platform/builder_vm/share_guard.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vz::platform::builder_vm {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "the builder's system call filter knows x86-64 and AArch64 only"
#endif
static_assert(std::endian::native == std::endian::little, "arguments are read by their low 32 bits");

#ifndef __NR_fchmodat2
#define __NR_fchmodat2 452
#endif
#ifndef __NR_setxattrat
#define __NR_setxattrat 463
#endif

// The highest system call number this filter was written against; a newer
// call could do what the filter refuses under a number it does not check.
constexpr std::uint32_t kHighestKnown = __NR_setxattrat;

constexpr std::uint32_t kSpecialBits = S_ISUID | S_ISGID;
constexpr std::uint32_t kCreating = O_CREAT | (O_TMPFILE & ~O_DIRECTORY);

constexpr std::uint32_t refuse(int error) { return SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error); }

using Code = std::vector<sock_filter>;

sock_filter statement(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
    return BPF_JUMP(code, k, if_true, if_false);
}

sock_filter load_number() { return statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)); }
// The low 32 bits of argument `index`: modes and flags fit in them.
sock_filter load_argument(unsigned index) {
    return statement(BPF_LD | BPF_W | BPF_ABS,
                     static_cast<std::uint32_t>(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t)));
}
sock_filter give(std::uint32_t action) { return statement(BPF_RET | BPF_K, action); }

// Builds the program as a list of blocks, one per system call; each block
// ends in a return, so a call that is not the block's own skips it whole.
class Program {
public:
    void on(int number, const Code& block) {
        code_.push_back(load_number());
        code_.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0,
                             static_cast<std::uint8_t>(block.size())));
        code_.insert(code_.end(), block.begin(), block.end());
    }
    void start(const Code& code) { code_.insert(code_.end(), code.begin(), code.end()); }
    std::vector<sock_filter> finish() && {
        code_.push_back(give(SECCOMP_RET_ALLOW));
        return std::move(code_);
    }

private:
    std::vector<sock_filter> code_;
};

// Refused when the mode in argument `mode` has a special bit.
Code special_mode(unsigned mode) {
    return {load_argument(mode), jump(BPF_JMP | BPF_JSET | BPF_K, kSpecialBits, 0, 1), give(refuse(EPERM)),
            give(SECCOMP_RET_ALLOW)};
}

// Refused when the call creates a file (argument `flags`) with a special bit
// in argument `mode`.
Code creating_special(unsigned flags, unsigned mode) {
    return {load_argument(flags),
            jump(BPF_JMP | BPF_JSET | BPF_K, kCreating, 0, 3),
            load_argument(mode),
            jump(BPF_JMP | BPF_JSET | BPF_K, kSpecialBits, 0, 1),
            give(refuse(EPERM)),
            give(SECCOMP_RET_ALLOW)};
}

// Refused for a special bit, a character device or a block device.
Code special_node(unsigned mode) {
    return {load_argument(mode),
            jump(BPF_JMP | BPF_JSET | BPF_K, kSpecialBits, 4, 0),
            statement(BPF_ALU | BPF_AND | BPF_K, S_IFMT),
            jump(BPF_JMP | BPF_JEQ | BPF_K, S_IFCHR, 2, 0),
            jump(BPF_JMP | BPF_JEQ | BPF_K, S_IFBLK, 1, 0),
            give(SECCOMP_RET_ALLOW),
            give(refuse(EPERM))};
}

Code always(std::uint32_t action) { return {give(action)}; }

std::vector<sock_filter> build() {
    Program program;
    program.start({
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jump(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
        give(SECCOMP_RET_KILL_PROCESS),
    });
    // Callers take ENOSYS as an older kernel and fall back. x32 numbers,
    // which reach the same calls under other numbers, are above it too.
    program.start({load_number(), jump(BPF_JMP | BPF_JGT | BPF_K, kHighestKnown, 0, 1), give(refuse(ENOSYS))});
#if defined(__x86_64__)
    program.on(__NR_chmod, special_mode(1));
    program.on(__NR_mkdir, special_mode(1));
    program.on(__NR_creat, special_mode(1));
    program.on(__NR_open, creating_special(1, 2));
    program.on(__NR_mknod, special_node(1));
    program.on(__NR_chown, always(refuse(EPERM)));
    program.on(__NR_lchown, always(refuse(EPERM)));
#endif
    program.on(__NR_fchmod, special_mode(1));
    program.on(__NR_fchmodat, special_mode(2));
    program.on(__NR_fchmodat2, special_mode(2));
    program.on(__NR_mkdirat, special_mode(2));
    program.on(__NR_openat, creating_special(2, 3));
    program.on(__NR_mknodat, special_node(2));
    program.on(__NR_fchown, always(refuse(EPERM)));
    program.on(__NR_fchownat, always(refuse(EPERM)));
    // What a file system without extended attributes answers.
    program.on(__NR_setxattr, always(refuse(ENOTSUP)));
    program.on(__NR_lsetxattr, always(refuse(ENOTSUP)));
    program.on(__NR_fsetxattr, always(refuse(ENOTSUP)));
    program.on(__NR_setxattrat, always(refuse(ENOTSUP)));
    program.on(__NR_openat2, always(refuse(ENOSYS)));
    program.on(__NR_io_uring_setup, always(refuse(ENOSYS)));
    return std::move(program).finish();
}

}  // namespace

std::shared_ptr<const process::SyscallFilter> share_guard() {
    static const auto filter = std::make_shared<const process::SyscallFilter>(process::SyscallFilter{build()});
    return filter;
}

}  // namespace vz::platform::builder_vm
