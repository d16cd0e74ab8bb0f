#include "command/upgrade/daemon_binary.hpp"

#include "command/upgrade/download.hpp"
#include "error/error.hpp"
#include "locks/lock_directory.hpp"
#include "logging/target.hpp"
#include "process/command.hpp"
#include "runtime/blocking.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "util/atomic_file.hpp"
#include "util/standard_output.hpp"

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace vz::command::upgrade {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::upgrade"};

#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#else
#error "unknown machine"
#endif

}  // namespace

bool is_platform_executable(std::string_view bytes) {
    Elf64_Ehdr header;
    if (bytes.size() < sizeof header) return false;
    std::memcpy(&header, bytes.data(), sizeof header);
    const bool for_this_machine =
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
        header.e_ident[EI_DATA] == ELFDATA2LSB && (header.e_type == ET_EXEC || header.e_type == ET_DYN) &&
        header.e_machine == kMachine;
    if (!for_this_machine || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0) return false;
    // A download cut short still starts with a valid header: what the header
    // describes must lie within the file.
    if (header.e_phoff > bytes.size() || header.e_phnum > (bytes.size() - header.e_phoff) / sizeof(Elf64_Phdr))
        return false;
    bool loadable = false;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type != PT_LOAD) continue;
        if (segment.p_offset > bytes.size() || segment.p_filesz > bytes.size() - segment.p_offset) return false;
        loadable = true;
    }
    return loadable;
}

namespace {

// Removes what an earlier run that was killed left, then replaces `target`,
// taking turns with other upgrades.
boost::asio::awaitable<void> replace_executable(std::string body, std::filesystem::path target,
                                                std::filesystem::path lock_dir) {
    auto replacing = [target, lock_dir, body = std::move(body)] {
        const UniqueFd lock = locks::take_lock(lock_dir, kDaemonBinaryLockName);
        remove_atomic_leftovers_of(target);
        write_file_atomically(target, body, 0555);
    };
    co_await rt::spawn_blocking("replace the daemon executable", std::move(replacing));
}

}  // namespace

boost::asio::awaitable<std::optional<int>> upgrade_vnixd(Url url, std::filesystem::path target,
                                                         std::filesystem::path lock_dir,
                                                         rt::SignalListener& interruptions) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the command's listener, which it keeps past this awaited call
    auto span = kLog.info_span("upgrade_vnixd").enter();
    write_standard_output("Upgrading Veltrane Zivi...\n");
    auto downloaded = co_await rt::select_biased(interruptions.recv(), download(std::move(url), kMaxDownloadSize));
    if (downloaded.index() == 0) co_return downloaded.get<0>();
    std::string body = std::move(downloaded.get<1>());
    if (body.empty()) throw Error("the downloaded veltrane-zivi executable is empty");
    if (!is_platform_executable(body))
        throw Error("the downloaded veltrane-zivi is not an executable for this platform");
    // A signal does not stop the write half way: it is answered once the
    // write has ended, one way or the other.
    auto replacing = rt::spawn("replace the daemon executable",
                               replace_executable(std::move(body), std::move(target), std::move(lock_dir)));
    auto ended = co_await rt::select_biased(replacing.join(), interruptions.recv());
    if (ended.index() == 0) {
        std::move(ended.get<0>()).get();
        // A signal caught during the write's last steps may not have reached
        // a recv yet: it is answered here, not after the next step has begun.
        co_return interruptions.try_recv();
    }
    const auto written = co_await replacing.join();
    if (!written.ok()) kLog.debug("The interrupted replacement of the daemon executable failed");
    co_return ended.get<1>();
}

boost::asio::awaitable<void> restart_macos(std::filesystem::path launchctl) {
    auto span = kLog.info_span("restart_macos").enter();
    process::Command command(std::move(launchctl));
    command.args({"kickstart", "-k", kServiceTarget});
    command.set_stdin(process::Stdio::null);
    bool restarted = false;
    try {
        restarted = (co_await command.output()).status.success();
    } catch (...) {
        kLog.warn({log::field("e", current_error().display())}, "Failed to start the service restart");
    }
    if (!restarted) {
        std::fputs("Upgraded Veltrane Nix and Veltrane Zivi but system/systems.veltrane.nix-daemon did not restart. "
                   "Please restart system/systems.veltrane.nix-daemon.\n",
                   stderr);
    }
}

boost::asio::awaitable<void> finalize(orlimar_ivs::Recorder recorder) {
    auto span = kLog.info_span("finalize").enter();
    co_await recorder.record("upgrade_finalize_start");
    co_await recorder.record("upgrade_finalize_end");
}

}  // namespace vz::command::upgrade
