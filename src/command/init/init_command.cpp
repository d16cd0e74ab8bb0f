/*
 * Runs the init phases in a fixed order inside one coroutine, execute(), which may stop early
 * after a chosen phase. Work that may block, such as listing mounts or changing links, goes
 * through rt::spawn_blocking, with its inputs copied into the closure. The mount comes before the
 * socket links because the default links lie below /nix. An error in a phase leaves execute() at
 * once, and what earlier phases wrote stays in place. The volume source stays in the command until
 * take_volumes() moves it out, so that call belongs after execute().
 */
#include "command/init/init_command.hpp"

#include "locks/lock_directory.hpp"
#include "logging/target.hpp"
#include "nix_conf/config_writer.hpp"
#include "process/command.hpp"
#include "runtime/time.hpp"
#include "runtime/blocking.hpp"
#include "runtime/select.hpp"
#include "runtime/signal.hpp"
#include "runtime/with_context.hpp"
#include "unlock/unlock.hpp"
#include "util/directories.hpp"
#include "error/os_error.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>


namespace vz::command {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::init"};

constexpr std::string_view kFullDiskAccessUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
// Bounds how often the store is tried again: at most about twice a second.
constexpr std::chrono::milliseconds kStoreCheckPeriod{500};


std::string_view phase_name(InitPhase phase) { return to_string(phase); }

// Points `link` at `target` through a temporary link renamed over it.
void replace_link(const std::filesystem::path& link, const std::filesystem::path& target) {
    // A bare file name has an empty parent path, and then there is no directory to create.
    const auto parent = link.parent_path();
    if (!parent.empty()) {
        try {
            create_directories(parent, 0755);
        } catch (const Error& e) {
            throw e.context(fmt::format("creating the directory structure to {}", parent.string()));
        }
    }
    // The temporary sits in the link's own directory, so the later rename stays within one file
    // system. replace_extension() appends to a name without an extension and otherwise swaps it:
    // "socket" gives "socket.tmp", "veltrane-zivi.socket" gives "veltrane-zivi.tmp". A leftover of
    // that name is unlinked first, because symlink() fails on an existing path.
    auto temporary = link;
    temporary.replace_extension("tmp");
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0)
        throw os_error(errno).context(fmt::format("Symlinking {} to {}", target.string(), temporary.string()));
    // rename() swaps the entry in one step, so a reader of the path finds the old link or the new
    // one, with no gap between them.
    if (::rename(temporary.c_str(), link.c_str()) != 0)
        throw os_error(errno).context(fmt::format("Renaming {} to {}", temporary.string(), link.string()));
}

// Tests only that the directory opens; no entry is read and nothing is written. A missing
// directory and a refused one both give false.
bool can_list(const std::filesystem::path& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return false;
    ::closedir(dir);
    return true;
}

// Shows the settings pane as a courtesy to the user: a thrown failure becomes a warning, so the
// caller's wait goes on without it.
boost::asio::awaitable<void> open_settings(std::filesystem::path open_program) {
    process::Command open(open_program);
    open.arg(std::string(kFullDiskAccessUrl)).set_stdin(process::Stdio::null);
    std::optional<std::string> failure;
    try {
        co_await open.status();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) kLog.warn({log::field("e", *failure)}, "Opening the Full Disk Access preference pane failed");
}

}  // namespace

// The fields are set by position, so their order must match InitPaths. The nix-daemon link has to
// stay first among the socket links, since execute() picks its trace message by index.
InitPaths InitPaths::defaults() {
    return InitPaths{
        std::string(nix_conf::kNixConfDir),
        "/etc/nix/macos-keychain.crt",
        std::string(locks::kLockDirectory),
        "/nix",
        {{"/nix/var/nix/daemon-socket/socket", "/var/run/nix-daemon.socket"},
         {"/nix/var/veltrane/veltrane-zivi.socket", "/var/run/veltrane-zivi.socket"}},
        certs::TrustStore::system(),
        VZ_OPEN_HELPER,
    };
}

InitCommand::InitCommand(config::DaemonConfig config, orlimar_ivs::Recorder recorder, InitArgs args)
    : InitCommand(std::move(config), std::move(recorder), args, volumes::default_source(),
                  volumes::dissenter::default_dissenter(), InitPaths::defaults()) {}

InitCommand::InitCommand(config::DaemonConfig config, orlimar_ivs::Recorder recorder, InitArgs args,
                         volumes::Volumes volumes, std::unique_ptr<volumes::dissenter::Dissenter> dissenter,
                         InitPaths paths)
    : config_(std::move(config)),
      recorder_(std::move(recorder)),
      volumes_(std::move(volumes)),
      dissenter_(std::move(dissenter)),
      args_(args),
      paths_(std::move(paths)) {}

// Empties the optional, so call it at most once; execute() dereferences the same member and must
// have run before.
volumes::Volumes InitCommand::take_volumes() {
    auto volumes = std::move(*volumes_);
    volumes_.reset();
    return volumes;
}

// Uses the lower-case phase names, so a stop after the mount with keep_mounted set gives "InitArgs
// { stop_after: Some(mount), keep_mounted: true }".
std::string InitCommand::debug_args() const {
    return fmt::format("InitArgs {{ stop_after: {}, keep_mounted: {} }}",
                       args_.stop_after ? fmt::format("Some({})", phase_name(*args_.stop_after)) : "None",
                       args_.keep_mounted);
}

boost::asio::awaitable<void> InitCommand::execute() {
    const std::string dissenter_debug = dissenter_ ? fmt::format("Some({})", dissenter_->debug()) : "None";
    auto span = kLog.info_span("execute", {log::field("args", debug_args()), log::field("dissenter", dissenter_debug)});
    auto entered = span.enter();
    const auto stop_after = args_.stop_after;

    // Engaged ahead of the phases that can return early. The dissenter is a member, so it lives on
    // after execute() until the command is destroyed.
    if (dissenter_) dissenter_->engage();

    {
        // The writer lives only in this block and is gone before the next phase starts. It gets a
        // clone, which leaves config_ with the command.
        auto writer = co_await nix_conf::ConfigWriter::new_from_ambient_state(config_.clone(), paths_.nix_conf_dir,
                                                                             paths_.lock_dir, recorder_);
        co_await writer.write_once();
    }
    // An empty optional compares unequal to every phase, so without a stop phase these checks let
    // the run go on.
    if (stop_after == InitPhase::NixConfiguration) co_return;

    kLog.info("Updating Nix's trusted certificates from Keychain");
    {
        auto certificates = certs::Certs::create(paths_.trust_store);
        try {
            certificates.write_to(paths_.certificate_bundle, paths_.lock_dir);
        } catch (...) {
            // Whatever was thrown is turned into an Error that names the bundle's path, with the
            // cause kept beneath it.
            throw current_error().context(fmt::format("Writing certificates to {}", paths_.certificate_bundle.string()));
        }
    }
    // Recorded only once the bundle is written; a failed write throws before this point.
    co_await recorder_.record("wrote_certificates", std::nullopt);
    if (stop_after == InitPhase::Certificates) co_return;

    // Listing the mounts asks each file system, which may block.
    const bool mounted = co_await rt::spawn_blocking(
        "listing the mounts", [volumes = *volumes_, store = paths_.store] { return volumes.is_mounted(store); });
    if (mounted) {
        co_await recorder_.record("already_mounted", std::nullopt);
        kLog.debug("/nix is already mounted");
    } else {
        kLog.info("Unlocking and mounting /nix");
        // A failure here ends the step before any socket link is touched, and "unlocked_mounted"
        // is then not recorded.
        co_await rt::with_context("Failed to unlock and mount", unlock::Unlock::create(std::nullopt).unlock_mount());
        co_await recorder_.record("unlocked_mounted", std::nullopt);
    }

    // Only root waits here, and without a time limit. The wait precedes the links because
    // replace_link() has to create directories and entries inside the store.
    if (::geteuid() == 0) co_await wait_for_writable_nix_store(paths_.store, paths_.open_program);

    for (std::size_t i = 0; i < paths_.socket_links.size(); ++i) {
        if (i == 0)
            kLog.trace("Setting up nix-daemon socket symlink");
        else
            kLog.trace("Setting up veltrane-zivi socket symlink");
        // Each link is awaited before the next begins, so when the second fails the first is
        // already in place and stays.
        co_await rt::spawn_blocking("socket link",
                                    [link = paths_.socket_links[i].first, target = paths_.socket_links[i].second] {
                                        replace_link(link, target);
                                    });
    }
    // A stop after the mount wins over keep_mounted: {Mount, true} returns here instead of waiting
    // for a signal.
    if (stop_after == InitPhase::Mount || !args_.keep_mounted) co_return;

    rt::SignalListener interrupt({SIGINT});
    rt::SignalListener terminate({SIGTERM});
    // The index follows the argument order: 0 is SIGINT, 1 is SIGTERM.
    auto which = co_await rt::select_biased(interrupt.recv(), terminate.recv());
    if (which.index() == 0)
        kLog.debug("Shutting down on Interrupt");
    else
        kLog.debug("Shutting down on Terminate");
}

boost::asio::awaitable<void> wait_for_writable_nix_store(std::filesystem::path store,
                                                         std::filesystem::path open_program) {
    auto span = kLog.info_span("wait_for_writable_nix_store");
    auto entered = span.enter();
    rt::Interval interval(kStoreCheckPeriod, rt::MissedTick::skip);
    // Keeps the warning and the settings pane to a single showing, however many rounds the loop
    // takes.
    bool warned = false;
    for (;;) {
        bool listable = false;
        try {
            listable = co_await rt::spawn_blocking("listing the store", [store] { return can_list(store); });
        } catch (const std::exception&) {
            // A check that throws counts as a store that can't be listed yet, so it leads to
            // another round and not to an error.
            listable = false;
        }
        if (listable) co_return;
        if (!warned) {
            warned = true;
            kLog.warn("Full disk access is not enabled, please see the GUI and enable Full Disk Access for veltrane-zivi");
            co_await open_settings(open_program);
        }
        co_await interval.tick();
    }
}

}  // namespace vz::command
