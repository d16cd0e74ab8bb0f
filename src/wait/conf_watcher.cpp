#include "wait/conf_watcher.hpp"

#include "logging/target.hpp"
#include "platform/os/file_times.hpp"
#include "runtime/select.hpp"

#include <sys/stat.h>

#include <limits>
#include <memory>
#include <optional>
#include <set>

namespace vz::wait {
namespace {

constexpr log::Target kLog{"veltrane_zivi::wait"};

struct ModifiedTime {
    std::int64_t seconds;
    std::int64_t nanoseconds;
    friend bool operator==(const ModifiedTime&, const ModifiedTime&) = default;
};

std::optional<ModifiedTime> modified_time(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const timespec modified = platform::modified_time(st);
    return ModifiedTime{modified.tv_sec, modified.tv_nsec};
}

// The restart message for a change from `last` to `current`, if it is one.
std::optional<std::string_view> restart_reason(const std::optional<ModifiedTime>& last,
                                               const std::optional<ModifiedTime>& current) {
    if (!last && current)
        return "Restarting the Veltrane Nix daemon because /etc/nix/nix.custom.conf was created";
    if (last && !current)
        return "Restarting the Veltrane Nix daemon because /etc/nix/nix.custom.conf was deleted";
    if (last && current && *last != *current)
        return "Restarting the Veltrane Nix daemon because /etc/nix/nix.custom.conf changed";
    return std::nullopt;
}

constexpr const char* kKindNames[] = {"Open", "Registration", "Event"};

}  // namespace

NotifyError::NotifyError(Kind kind, WatchError error)
    : TypedError(std::string(kKindNames[static_cast<int>(kind)]) + "(" + error.debug() + ")"),
      kind_(kind),
      error_(std::move(error)) {}

namespace {

// Asks for a restart when the custom settings differ from `last`; `last` then
// becomes what was seen.
boost::asio::awaitable<void> check_for_change(std::filesystem::path conf_path,
                                              std::optional<ModifiedTime>& last,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the watcher's own record and sender, awaited at once
                                              const rt::Sender<std::monostate>& reload) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the watcher's own record and sender, awaited at once
    const auto current = modified_time(conf_path);
    const auto reason = restart_reason(last, current);
    if (!reason) co_return;
    kLog.info("{}", *reason);
    last = current;
    try {
        co_await reload.send(std::monostate{});
    } catch (const Error&) {
        // Nobody restarts nix-daemon any more; the watch goes on.
    }
}

boost::asio::awaitable<void> handle_changes(std::unique_ptr<PollWatcher> watcher, rt::Receiver<WatchResult> results,
                                            std::optional<ModifiedTime> last, rt::Sender<std::monostate> reload,
                                            rt::CancellationToken token, std::filesystem::path conf_path) {
    auto span = kLog.info_span("watch_conf_for_changes");
    auto entered = span.enter();
    // A change made after the first look but before the watcher's first scan
    // brings no event: look once more now.
    co_await check_for_change(conf_path, last, reload);
    std::set<std::filesystem::path> reported_missing;
    bool out_of_descriptors = false;

    for (;;) {
        kLog.trace("waiting for an event...");
        auto woke = co_await rt::select_biased(token.cancelled(), results.recv());
        if (woke.index() == 0) co_return;
        auto& received = woke.get<1>();
        if (!received) {
            co_await token.cancelled();
            co_return;
        }
        if (auto* error = std::get_if<WatchError>(&*received)) {
            if (error->is_out_of_descriptors()) {
                // The watcher scans again, ever less often, until descriptors
                // are free; told once until the next change is seen.
                if (!out_of_descriptors)
                    kLog.warn({log::field("err", error->debug())}, "watching for conf changes paused; trying again");
                out_of_descriptors = true;
                continue;
            }
            if (!error->is_not_found()) throw Error::from(NotifyError(NotifyError::Kind::Event, *error));
            bool unseen = false;
            for (const auto& path : error->paths) unseen |= !reported_missing.count(path);
            if (unseen) kLog.warn({log::field("err", error->debug())}, "file not found when watching for conf changes");
            reported_missing.insert(error->paths.begin(), error->paths.end());
            continue;
        }
        out_of_descriptors = false;
        kLog.debug({log::field("event", std::get<WatchEvent>(*received).debug())},
                   "received an event, checking if custom conf path exists");
        co_await check_for_change(conf_path, last, reload);
    }
}

}  // namespace

boost::asio::awaitable<void> watch_conf_for_changes(rt::Sender<std::monostate> reload, rt::CancellationToken token,
                                                    std::filesystem::path conf_path,
                                                    std::chrono::milliseconds interval) {
    // The file's state is taken now, when the caller starts the watch (before
    // it starts nix-daemon), not whenever the task first runs.
    auto last = modified_time(conf_path);
    auto [results_tx, results] = rt::channel<WatchResult>(std::numeric_limits<std::size_t>::max());
    kLog.debug("setting up watcher");
    auto watcher = std::make_unique<PollWatcher>(interval, [tx = std::move(results_tx)](WatchResult result) {
        if (tx.try_send(std::move(result)) == rt::TrySend::closed) kLog.warn("Failed to send event, receiver is gone");
    });
    const auto directory = conf_path.parent_path();
    kLog.debug("setting up watch on {}", directory.string());
    watcher->watch(directory);
    return handle_changes(std::move(watcher), std::move(results), last, std::move(reload), std::move(token),
                          std::move(conf_path));
}

}  // namespace vz::wait
