#include "profile/migrate.hpp"

#include "error/error.hpp"
#include "logging/target.hpp"
#include "runtime/blocking.hpp"
#include "util/debug.hpp"
#include "util/utf8.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

// `link` gets the text `text` in one step: made at `temporary` (a left-over
// entry there is removed first), then renamed over `link`.
void replace_link(const fs::path& link, const std::string& text, const fs::path& temporary) {
    remove_ignoring_errors(temporary);
    make_link(text, temporary);
    rename_over(temporary, link);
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

boost::asio::awaitable<Generations> profile_paths(fs::path root, std::string prefix) {
    const std::string root_text = vz::debug(root);
    const std::string prefix_text = vz::debug(prefix);
    auto span = kLog.info_span("profile_paths", {log::field("root", root_text), log::field("prefix", prefix_text)})
                    .enter();
    auto listing = [root, prefix] { return list_generations(root, prefix); };
    co_return co_await blocking("profile_paths", std::move(listing));
}

boost::asio::awaitable<void> migrate(fs::path root, fs::path home_dir) {
    const std::string root_text = vz::debug(root);
    const std::string home_text = vz::debug(home_dir);
    auto span = kLog.info_span("migrate", {log::field("root", root_text), log::field("home_dir", home_text)}).enter();

    const fs::path default_link = root / "default";
    const fs::path per_user_dir = root / kPerUserDir;
    const fs::path per_user_profile = per_user_dir / "profile";
    const fs::path per_user_next = per_user_dir / "profile.next";

    auto reading = [default_link] { return read_link(default_link); };
    const std::string target = co_await blocking("read default", std::move(reading));

    auto creating = [per_user_dir] {
        std::error_code error;
        fs::create_directories(per_user_dir, error);
        if (error) throw_os_error(error.value(), per_user_dir);
    };
    co_await blocking("create per-user directory", std::move(creating));

    const Generations per_user = co_await profile_paths(per_user_dir, "profile");
    std::uint64_t next = per_user.empty() ? 1 : std::max_element(per_user.begin(), per_user.end())->first + 1;
    const Generations defaults = co_await profile_paths(root, "default");

    // Generations an earlier, interrupted run already copied, by link text.
    auto indexing = [per_user] {
        std::map<std::string, fs::path> by_text;
        for (const auto& [number, path] : per_user) {
            std::error_code error;
            auto text = fs::read_symlink(path, error);
            if (!error) by_text.emplace(text.native(), path);
        }
        return by_text;
    };
    const auto copied = co_await blocking("read per-user generations", std::move(indexing));

    for (const auto& [number, old] : defaults) {
        auto reading_old = [old] { return read_link(old); };
        const std::string text = co_await blocking("read generation", std::move(reading_old));
        fs::path relocated;
        if (auto found = copied.find(text); found != copied.end()) {
            relocated = found->second;
        } else {
            relocated = per_user_dir / fmt::format("profile-{}-link", next++);
            kLog.debug("Relocating {} to {}", vz::debug(old), vz::debug(relocated));
            auto copying = [relocated, text] {
                replace_link(relocated, text, relocated.parent_path() / (relocated.filename().native() + ".next"));
            };
            co_await blocking("relocate generation", std::move(copying));
        }
        if (names_generation(target, old, root)) {
            const std::string link_text = relocated.filename().native();
            kLog.debug("Updating {} to {}, as `default` pointed to this same user environment",
                       vz::debug(per_user_profile), vz::debug(link_text));
            auto switching = [per_user_profile, link_text, per_user_next] {
                replace_link(per_user_profile, link_text, per_user_next);
            };
            co_await blocking("switch per-user profile", std::move(switching));
        } else {
            kLog.trace("{} =/= {}", vz::debug(target), vz::debug(std::optional<fs::path>(old.parent_path())));
        }
    }

    // `default` pointed at something that is not one of its generations: the
    // per-user profile takes it over when it has none of its own, so that
    // re-pointing `default` never leaves it dangling.
    auto adopting = [per_user_profile, per_user_next, target, root] {
        if (is_link(per_user_profile)) return;
        const fs::path target_path(target);
        const fs::path absolute = target_path.is_absolute() ? target_path : root / target_path;
        replace_link(per_user_profile, absolute.lexically_normal().native(), per_user_next);
    };
    co_await blocking("adopt default target", std::move(adopting));

    const fs::path home_link = home_dir / ".nix-profile";
    const fs::path home_next = home_dir / ".nix-profile-next";
    const std::string home_link_text = vz::debug(home_link);
    const std::string home_next_text = vz::debug(home_next);
    kLog.debug({log::field("home_nix_profile", home_link_text), log::field("home_nix_profile_next", home_next_text)},
               "Ensuring the root .nix-profile points to the per-user profile");
    auto pointing_home = [home_link, home_next, per_user_profile] {
        replace_link(home_link, per_user_profile.native(), home_next);
    };
    co_await blocking("point home profile", std::move(pointing_home));

    const fs::path default_next = root / kDefaultNext;
    const std::string default_text = vz::debug(default_link);
    const std::string default_next_text = vz::debug(default_next);
    kLog.debug({log::field("default", default_text), log::field("default_next", default_next_text)},
               "Ensuring the default profile points to the per-user profile");
    auto pointing_default = [default_link, default_next, per_user_profile] {
        replace_link(default_link, per_user_profile.native(), default_next);
    };
    co_await blocking("point default profile", std::move(pointing_default));

    // Only now, with every generation reachable through its copy, do the old
    // generation links go.
    auto removing = [defaults] {
        for (const auto& [number, old] : defaults) remove_ignoring_errors(old);
    };
    co_await blocking("remove relocated generations", std::move(removing));
}

}  // namespace vz::profile
