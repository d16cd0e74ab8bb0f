#include "profile/migrate.hpp"

#include "error/error.hpp"
#include "logging/target.hpp"
#include "runtime/blocking.hpp"
#include "util/debug.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>

namespace vz::profile {
namespace {

namespace fs = std::filesystem;

constexpr log::Target kLog{"veltrane_zivi::profile::migrate"};
constexpr std::string_view kPerUserDir = "per-user/root";
// Not a generation link of `default`: it does not start with "default-".
constexpr std::string_view kDefaultNext = "default.next";
// The generations this migration has added so far, one line per generation:
// "<default generation link name> <per-user generation number>". A run after
// an interrupted one takes these up again instead of adding them twice. Not
// a generation link of `default` either.
constexpr std::string_view kRecord = "default.migration";

[[noreturn]] void throw_os_error(int error, const fs::path& path) {
    throw vz::Error::from(std::system_error(error, std::system_category(), path.string())).without_location();
}

template <class F>
auto blocking(std::string name, F fn) {
    return rt::spawn_blocking(std::move(name), std::move(fn));
}

std::string read_link(const fs::path& link) {
    std::error_code error;
    auto text = fs::read_symlink(link, error);
    if (error) throw_os_error(error.value(), link);
    return text.native();
}

bool is_link(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

void announce(const BeforeChange& before_change, std::string_view change) {
    if (before_change) before_change(change);
}

void remove_ignoring_errors(const fs::path& path) { (void)::unlink(path.c_str()); }

void make_link(const std::string& text, const fs::path& link) {
    if (::symlink(text.c_str(), link.c_str()) != 0) throw_os_error(errno, link);
}

void rename_over(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw_os_error(errno, to);
}

// A generation number as an unsigned 64-bit integer accepts it: an optional
// "+", then one or more ASCII digits.
std::optional<std::uint64_t> generation_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// default generation link name → the per-user generation number it got.
using Relocations = std::map<std::string, std::uint64_t>;

// The record of an earlier run; none: empty. A line cut short is left out;
// of two lines for one generation, the later counts.
Relocations read_record(const fs::path& record) {
    std::ifstream in(record);
    Relocations found;
    std::string old_name;
    std::string number;
    while (in >> old_name >> number) {
        if (auto parsed = generation_number(number)) found.insert_or_assign(old_name, *parsed);
    }
    return found;
}

void add_to_record(const fs::path& record, const std::string& old_name, std::uint64_t number,
                   const BeforeChange& before_change) {
    announce(before_change, "record relocation");
    const UniqueFd fd(::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) throw_os_error(errno, record);
    const std::string line = fmt::format("{} {}\n", old_name, number);
    if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw_os_error(errno, record);
}

Generations list_generations(const fs::path& root, const std::string& prefix) {
    const std::string start = prefix + "-";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
    if (!dir) throw_os_error(errno, root);
    Generations found;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) throw_os_error(errno, root);
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const fs::path path = root / name;
        const std::string entry_text = vz::debug(path);
        const auto fields = {log::field("entry", entry_text)};
        bool link = entry->d_type == DT_LNK;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status {};
            if (::lstat(path.c_str(), &status) != 0) throw_os_error(errno, path);
            link = S_ISLNK(status.st_mode);
        }
        if (!link) {
            kLog.trace(fields, "Ignoring non-symlink");
            continue;
        }
        if (!is_valid_utf8(name)) {
            kLog.trace(fields, "Skipping dirent with a non-utf-8 file name");
            continue;
        }
        if (!name.starts_with(start)) {
            kLog.trace(fields, "Skipping file that does not start with the prefix '{}'", start);
            continue;
        }
        const std::string_view rest = name.substr(start.size());
        if (rest.size() < 5 || !rest.ends_with("-link")) {
            kLog.trace(fields, "Skipping file that does not end with the suffix '-link'");
            continue;
        }
        const auto number = generation_number(rest.substr(0, rest.size() - 5));
        if (!number) {
            kLog.trace(fields, "Skipping file that does not match '{}-<digit>-link'", prefix);
            continue;
        }
        found.emplace_back(*number, path);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return found;
}

// Where the copy of a generation is made before it is renamed into place.
fs::path temporary_for(const fs::path& relocated) {
    return relocated.parent_path() / (relocated.filename().native() + ".next");
}

// `link` gets the text `text` in one step: made at `temporary` (a left-over
// entry there is removed first), given `times` (access, modification) when
// there are any, then renamed over `link`.
void replace_link(const fs::path& link, const std::string& text, const fs::path& temporary,
                  const BeforeChange& before_change, const timespec* times = nullptr) {
    announce(before_change, "remove temporary link");
    remove_ignoring_errors(temporary);
    announce(before_change, "make temporary link");
    make_link(text, temporary);
    if (times != nullptr) {
        announce(before_change, "date temporary link");
        if (::utimensat(AT_FDCWD, temporary.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw_os_error(errno, temporary);
    }
    announce(before_change, "rename temporary link");
    rename_over(temporary, link);
}

// The generation link `old` copied to `relocated` with its dates, which Nix
// shows and ages generations by.
void copy_generation(const fs::path& old, const fs::path& relocated, const BeforeChange& before_change) {
    struct stat status {};
    if (::lstat(old.c_str(), &status) != 0) throw_os_error(errno, old);
    const std::array<timespec, 2> times{status.st_atim, status.st_mtim};
    replace_link(relocated, read_link(old), temporary_for(relocated), before_change, times.data());
}

// Whether an earlier run's number for the generation link `old` is still
// ours: nothing is at `relocated` yet, or the copy made there has the same
// text. Otherwise something else, such as a Nix command run after the
// earlier run was stopped, has taken the number since.
bool still_ours(const fs::path& old, const fs::path& relocated) {
    struct stat status {};
    if (::lstat(relocated.c_str(), &status) != 0) {
        if (errno != ENOENT) throw_os_error(errno, relocated);
        return true;
    }
    return S_ISLNK(status.st_mode) && read_link(relocated) == read_link(old);
}

// Whether the link text `target` of R/default names the generation link `old`:
// by its file name, or as the same path once made absolute against R.
bool names_generation(const std::string& target, const fs::path& old, const fs::path& root) {
    if (target == old.filename().native()) return true;
    const fs::path target_path(target);
    const fs::path absolute = target_path.is_absolute() ? target_path : root / target_path;
    return absolute.lexically_normal() == old.lexically_normal();
}

}  // namespace

bool migration_pending(const fs::path& root) {
    std::error_code error;
    const fs::path target = fs::read_symlink(root / "default", error);
    if (error) return false;
    if (target != root / kPerUserDir / "profile") return true;
    return fs::exists(fs::symlink_status(root / kRecord, error));
}

boost::asio::awaitable<Generations> profile_paths(fs::path root, std::string prefix) {
    const std::string root_text = vz::debug(root);
    const std::string prefix_text = vz::debug(prefix);
    auto span = kLog.info_span("profile_paths", {log::field("root", root_text), log::field("prefix", prefix_text)})
                    .enter();
    auto listing = [root, prefix] { return list_generations(root, prefix); };
    co_return co_await blocking("profile_paths", std::move(listing));
}

boost::asio::awaitable<void> migrate(fs::path root, fs::path home_dir, BeforeChange before_change) {
    const std::string root_text = vz::debug(root);
    const std::string home_text = vz::debug(home_dir);
    auto span = kLog.info_span("migrate", {log::field("root", root_text), log::field("home_dir", home_text)}).enter();

    const fs::path default_link = root / "default";
    const fs::path per_user_dir = root / kPerUserDir;
    const fs::path per_user_profile = per_user_dir / "profile";
    const fs::path per_user_next = per_user_dir / "profile.next";

    auto reading = [default_link] { return read_link(default_link); };
    const std::string target = co_await blocking("read default", std::move(reading));

    auto creating = [per_user_dir, before_change] {
        announce(before_change, "create per-user directory");
        std::error_code error;
        fs::create_directories(per_user_dir, error);
        if (error) throw_os_error(error.value(), per_user_dir);
    };
    co_await blocking("create per-user directory", std::move(creating));

    const fs::path record = root / kRecord;
    auto reading_record = [record] { return read_record(record); };
    const Relocations relocated_before = co_await blocking("read migration record", std::move(reading_record));

    const Generations per_user = co_await profile_paths(per_user_dir, "profile");
    std::uint64_t next = 1;
    for (const auto& [number, path] : per_user) next = std::max(next, number + 1);
    for (const auto& [name, number] : relocated_before) next = std::max(next, number + 1);

    // The generation `default` names goes last, so that it is the newest
    // one: the next generation (the upgrade's) rolls back to it.
    Generations defaults = co_await profile_paths(root, "default");
    std::stable_partition(defaults.begin(), defaults.end(),
                          [&](const auto& generation) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): a plain lambda, called at once
                              return !names_generation(target, generation.second, root);
                          });

    for (const auto& [number, old] : defaults) {
        const std::string old_name = old.filename().native();
        std::optional<std::uint64_t> relocated_number;
        if (auto found = relocated_before.find(old_name); found != relocated_before.end()) {
            // A number taken since is given up, with the copy the earlier run
            // may have begun under it.
            auto checking = [old, taken = per_user_dir / fmt::format("profile-{}-link", found->second), before_change] {
                if (still_ours(old, taken)) return true;
                announce(before_change, "remove abandoned temporary link");
                remove_ignoring_errors(temporary_for(taken));
                return false;
            };
            if (co_await blocking("check recorded relocation", std::move(checking))) relocated_number = found->second;
        }
        if (!relocated_number) {
            relocated_number = next++;
            auto recording = [record, old_name, given = *relocated_number, before_change] {
                add_to_record(record, old_name, given, before_change);
            };
            co_await blocking("record relocation", std::move(recording));
        }
        const fs::path relocated = per_user_dir / fmt::format("profile-{}-link", *relocated_number);
        kLog.debug("Relocating {} to {}", vz::debug(old), vz::debug(relocated));
        auto copying = [old, relocated, before_change] { copy_generation(old, relocated, before_change); };
        co_await blocking("relocate generation", std::move(copying));
        if (names_generation(target, old, root)) {
            const std::string link_text = relocated.filename().native();
            kLog.debug("Updating {} to {}, as `default` pointed to this same user environment",
                       vz::debug(per_user_profile), vz::debug(link_text));
            auto switching = [per_user_profile, link_text, per_user_next, before_change] {
                replace_link(per_user_profile, link_text, per_user_next, before_change);
            };
            co_await blocking("switch per-user profile", std::move(switching));
        } else {
            kLog.trace("{} =/= {}", vz::debug(target), vz::debug(std::optional<fs::path>(old.parent_path())));
        }
    }

    // `default` pointed at something that is not one of its generations: the
    // per-user profile takes it over when it has none of its own, so that
    // re-pointing `default` never leaves it dangling.
    auto adopting = [per_user_profile, per_user_next, target, root, before_change] {
        if (is_link(per_user_profile)) return;
        const fs::path target_path(target);
        const fs::path absolute = target_path.is_absolute() ? target_path : root / target_path;
        replace_link(per_user_profile, absolute.lexically_normal().native(), per_user_next, before_change);
    };
    co_await blocking("adopt default target", std::move(adopting));

    const fs::path home_link = home_dir / ".nix-profile";
    const fs::path home_next = home_dir / ".nix-profile-next";
    const std::string home_link_text = vz::debug(home_link);
    const std::string home_next_text = vz::debug(home_next);
    kLog.debug({log::field("home_nix_profile", home_link_text), log::field("home_nix_profile_next", home_next_text)},
               "Ensuring the root .nix-profile points to the per-user profile");
    auto pointing_home = [home_link, home_next, per_user_profile, before_change] {
        replace_link(home_link, per_user_profile.native(), home_next, before_change);
    };
    co_await blocking("point home profile", std::move(pointing_home));

    const fs::path default_next = root / kDefaultNext;
    const std::string default_text = vz::debug(default_link);
    const std::string default_next_text = vz::debug(default_next);
    kLog.debug({log::field("default", default_text), log::field("default_next", default_next_text)},
               "Ensuring the default profile points to the per-user profile");
    auto pointing_default = [default_link, default_next, per_user_profile, before_change] {
        replace_link(default_link, per_user_profile.native(), default_next, before_change);
    };
    co_await blocking("point default profile", std::move(pointing_default));

    // Only now, with every generation reachable through its copy, do the old
    // generation links go; the record goes last, so that until then a later
    // run knows the migration is unfinished.
    auto removing = [defaults, record, before_change] {
        for (const auto& [number, old] : defaults) {
            announce(before_change, "remove relocated generation");
            remove_ignoring_errors(old);
        }
        announce(before_change, "remove migration record");
        remove_ignoring_errors(record);
    };
    co_await blocking("remove relocated generations", std::move(removing));
}

}  // namespace vz::profile
