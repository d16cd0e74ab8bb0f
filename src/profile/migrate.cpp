#include "profile/migrate.hpp"

#include "error/error.hpp"
#include "error/os_error.hpp"
#include "logging/target.hpp"
#include "platform/os/file_times.hpp"
#include "platform/rename.hpp"
#include "profile/profile_lock.hpp"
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
#include <memory>
#include <optional>
#include <set>
#include <system_error>

namespace vz::profile {
namespace {

namespace fs = std::filesystem;

constexpr log::Target kLog{"veltrane_zivi::profile::migrate"};
constexpr std::string_view kPerUserDir = "per-user/root";
// Not a generation link of `default`: it does not start with "default-".
constexpr std::string_view kDefaultNext = "default.next";
// Where the copy of a generation is made before it moves to its number; no
// generation link of the per-user profile, to us or to Nix, as it does not
// start with "profile-".
constexpr std::string_view kGenerationNext = "default-generation.next";
// The numbers this migration has chosen for the copies, written before the
// copies move, one line per choice: "<default generation link name>
// <per-user generation number>". A run after an interrupted one takes these
// up again instead of adding generations twice. Not a generation link of
// `default` either.
constexpr std::string_view kRecord = "default.migration";

[[noreturn]] void throw_os_error(int error, const fs::path& path) {
    throw vz::os_error_report(error, path.string()).without_location();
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

fs::path generation_path(const fs::path& per_user_dir, std::uint64_t number) {
    return per_user_dir / fmt::format("profile-{}-link", number);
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

std::string record_line(const fs::path& old, std::uint64_t number) {
    return fmt::format("{} {}\n", old.filename().native(), number);
}

// Appends `lines` to the record in one write.
void add_to_record(const fs::path& record, const std::string& lines, const BeforeChange& before_change) {
    announce(before_change, "record relocation");
    const UniqueFd fd(::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) throw_os_error(errno, record);
    if (::write(fd.get(), lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()))
        throw_os_error(errno, record);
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

// A new link with the text `text` at `temporary`; a left-over entry there is
// removed first.
void make_temporary_link(const std::string& text, const fs::path& temporary, const BeforeChange& before_change) {
    announce(before_change, "remove temporary link");
    remove_ignoring_errors(temporary);
    announce(before_change, "make temporary link");
    make_link(text, temporary);
}

// `link` gets the text `text` in one step: made at `temporary`, then renamed
// over `link`.
void replace_link(const fs::path& link, const std::string& text, const fs::path& temporary,
                  const BeforeChange& before_change) {
    make_temporary_link(text, temporary, before_change);
    announce(before_change, "rename temporary link");
    rename_over(temporary, link);
}

// Whether `at` is a copy of the generation link `old`: a link of the same
// text. Nix writes its new generation over a number it found free, which may
// be one a copy has taken since.
bool holds_copy(const fs::path& old, const fs::path& at) {
    struct stat status {};
    if (::lstat(at.c_str(), &status) != 0) {
        if (errno != ENOENT) throw_os_error(errno, at);
        return false;
    }
    return S_ISLNK(status.st_mode) && read_link(at) == read_link(old);
}

bool is_free(const fs::path& at) {
    struct stat status {};
    if (::lstat(at.c_str(), &status) == 0) return false;
    if (errno != ENOENT) throw_os_error(errno, at);
    return true;
}

// A generation of `default` and the per-user number of its copy.
struct Relocation {
    fs::path old;
    std::uint64_t number = 0;
    bool copied = false;  // the copy is at `number`
};

// A Nix command that adds a generation without the profile's lock
// (`nix-env --set`) lists the generations and later, however much later,
// writes its own over whatever holds the number after the largest it listed.
// So a copy is safe from Nix commands that list once a larger number is
// taken, and the number after the largest is left free for the ones that
// listed before: a gap in the numbers is harmless to Nix.
struct Copier {
    fs::path per_user_dir;
    fs::path record;
    // Every number from here up was free when the copies were numbered,
    // but for what Nix commands added since.
    std::uint64_t above = 1;
    BeforeChange before_change;

    // Moves a copy of the generation link `old`, with the dates Nix shows
    // and ages generations by, to `number` without replacing anything; false
    // when something holds that number.
    bool place(const fs::path& old, std::uint64_t number) const {
        struct stat status {};
        if (::lstat(old.c_str(), &status) != 0) throw_os_error(errno, old);
        const std::array<timespec, 2> times{platform::accessed_time(status), platform::modified_time(status)};
        const fs::path temporary = per_user_dir / kGenerationNext;
        make_temporary_link(read_link(old), temporary, before_change);
        announce(before_change, "date temporary link");
        if (::utimensat(AT_FDCWD, temporary.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0)
            throw_os_error(errno, temporary);
        announce(before_change, "move temporary link into place");
        const fs::path relocated = generation_path(per_user_dir, number);
        try {
            return platform::rename_without_replacing(temporary, relocated);
        } catch (const std::system_error& e) {
            throw_os_error(e.code().value(), relocated);
        }
    }

    // Copies `old` above every generation, for when a Nix command took the
    // number meant for it or wrote over its copy: that command may not be
    // the last in flight, so the first free number is left to them and the
    // copy takes the one after it, recorded before it is tried. Returns the
    // number.
    std::uint64_t place_above(const fs::path& old) {
        while (true) {
            std::uint64_t free = above;
            while (!is_free(generation_path(per_user_dir, free))) ++free;
            const std::uint64_t number = free + 1;
            above = number + 1;
            add_to_record(record, record_line(old, number), before_change);
            if (place(old, number)) return number;
        }
    }

    // The number whose link holds a copy of `old`: `number` while it does,
    // else a new copy's.
    std::uint64_t ensure_copy(const fs::path& old, std::uint64_t number) {
        if (holds_copy(old, generation_path(per_user_dir, number))) return number;
        kLog.debug("{} was replaced; copying {} again", vz::debug(generation_path(per_user_dir, number)),
                   vz::debug(old));
        return place_above(old);
    }

    // Numbers the copies, in the order of `defaults`, after the per-user
    // generations (the largest is `largest`). A copy an earlier run made
    // stays; when there is one, the numbers that run recorded for the others
    // are taken up again while nothing holds them, as Nix commands have
    // numbered theirs above its highest copy, which it placed first. Any
    // other copy gets a new number; the new numbers are recorded before any
    // copy moves.
    std::vector<Relocation> number_copies(const Generations& defaults, std::uint64_t largest,
                                          const Relocations& recorded) {
        std::vector<Relocation> copies;
        bool any_copied = false;
        for (const auto& [number, old] : defaults) {
            Relocation copy{old};
            if (auto found = recorded.find(old.filename().native()); found != recorded.end()) {
                copy.number = found->second;
                copy.copied = holds_copy(old, generation_path(per_user_dir, copy.number));
            }
            any_copied = any_copied || copy.copied;
            copies.push_back(std::move(copy));
        }
        above = largest + 2;
        if (any_copied)
            for (const auto& [name, number] : recorded) above = std::max(above, number + 1);
        std::string lines;
        for (auto& copy : copies) {
            if (copy.copied) continue;
            const bool taken_up = any_copied && recorded.contains(copy.old.filename().native()) &&
                                  is_free(generation_path(per_user_dir, copy.number));
            if (taken_up) continue;
            copy.number = above++;
            lines += record_line(copy.old, copy.number);
        }
        if (!lines.empty()) add_to_record(record, lines, before_change);
        return copies;
    }

    // The largest number below `below` whose link is not one of `copies`.
    std::uint64_t largest_of_others(const std::vector<Relocation>& copies, std::uint64_t below) const {
        std::set<std::uint64_t> ours;
        for (const auto& copy : copies)
            if (copy.copied) ours.insert(copy.number);
        std::uint64_t largest = 0;
        for (const auto& [number, path] : list_generations(per_user_dir, "profile"))
            if (number < below && !ours.contains(number)) largest = std::max(largest, number);
        return largest;
    }

    // Places the copies not yet made, the one with the highest number
    // first: from then on a Nix command that lists numbers its generation
    // above all of them. One that listed before writes at most one above the
    // largest other generation there is once the first copy is in place, so
    // a copy numbered that high or lower goes above, as does one whose
    // number was taken.
    void place_copies(std::vector<Relocation>& copies) {
        std::vector<Relocation*> order;
        for (auto& copy : copies)
            if (!copy.copied) order.push_back(&copy);
        std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->number < b->number; });
        if (!order.empty()) std::rotate(order.begin(), order.end() - 1, order.end());
        std::optional<std::uint64_t> unsafe_up_to;
        for (Relocation* copy : order) {
            const bool safe = !unsafe_up_to || copy->number > *unsafe_up_to;
            if (!safe || !place(copy->old, copy->number)) copy->number = place_above(copy->old);
            copy->copied = true;
            if (!unsafe_up_to) unsafe_up_to = largest_of_others(copies, copy->number) + 1;
            kLog.debug("Relocating {} to {}", vz::debug(copy->old),
                       vz::debug(generation_path(per_user_dir, copy->number)));
        }
    }
};

// Whether the link text `target` of R/default names the generation link `old`:
// by its file name alone, or as the same absolute path. Nix writes one of the
// two; any other text (`./default-3-link`) names no generation.
bool names_generation(const std::string& target, const fs::path& old) {
    if (target == old.filename().native()) return true;
    const fs::path target_path(target);
    return target_path.is_absolute() && target_path.lexically_normal() == old.lexically_normal();
}

}  // namespace

bool migration_pending(const fs::path& root) {
    std::error_code error;
    const fs::path target = fs::read_symlink(root / "default", error);
    if (error) return false;
    if (target != root / kPerUserDir / "profile") return true;
    if (fs::exists(fs::symlink_status(root / kRecord, error))) return true;
    try {
        return !list_generations(root, "default").empty();
    } catch (const vz::Error&) {
        return false;
    }
}

boost::asio::awaitable<Generations> profile_paths(fs::path root, std::string prefix) {
    const std::string root_text = vz::debug(root);
    const std::string prefix_text = vz::debug(prefix);
    auto span = kLog.info_span("profile_paths", {log::field("root", root_text), log::field("prefix", prefix_text)})
                    .enter();
    auto listing = [root, prefix] { return list_generations(root, prefix); };
    co_return co_await blocking("profile_paths", std::move(listing));
}

namespace {

// The per-user directory with every missing parent; an existing one is fine.
void create_per_user_dir(const fs::path& root, const BeforeChange& before_change) {
    const fs::path per_user_dir = root / kPerUserDir;
    announce(before_change, "create per-user directory");
    std::error_code error;
    fs::create_directories(per_user_dir, error);
    if (error) throw_os_error(error.value(), per_user_dir);
}

// Re-points `default` at the per-user profile, through a temporary link,
// unless a Nix command has re-pointed it since it was read as `was`: that
// change is folded in first.
void point_default(const fs::path& root, const std::string& was, const BeforeChange& before_change) {
    const fs::path default_link = root / "default";
    make_temporary_link((root / kPerUserDir / "profile").native(), root / kDefaultNext, before_change);
    if (read_link(default_link) != was) {
        remove_ignoring_errors(root / kDefaultNext);
        return;
    }
    announce(before_change, "rename temporary link");
    rename_over(root / kDefaultNext, default_link);
}

// The profile links once the copies are in place: the per-user profile at
// the copy of what `default` names, root's .nix-profile and `default` at the
// per-user profile.
boost::asio::awaitable<void> point_links(fs::path root, fs::path home_dir, std::string target,
                                         std::vector<Relocation> copies, BeforeChange before_change) {
    const fs::path per_user_dir = root / kPerUserDir;
    const fs::path per_user_profile = per_user_dir / "profile";
    const fs::path per_user_next = per_user_dir / "profile.next";
    for (const Relocation& copy : copies) {
        const fs::path& old = copy.old;
        if (names_generation(target, old)) {
            const std::string link_text = generation_path(per_user_dir, copy.number).filename().native();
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
    // re-pointing `default` never leaves it dangling. A text that leads to a
    // generation link all the same (`./default-3-link`) is taken over as what
    // that link holds, since the link itself moves.
    auto adopting = [per_user_profile, per_user_dir, per_user_next, target, root, copies, before_change] {
        if (is_link(per_user_profile)) return;
        const fs::path target_path(target);
        std::string adopted = (target_path.is_absolute() ? target_path : root / target_path).lexically_normal();
        for (const Relocation& copy : copies)
            if (copy.old.lexically_normal() == adopted) adopted = read_link(generation_path(per_user_dir, copy.number));
        replace_link(per_user_profile, adopted, per_user_next, before_change);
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

    const std::string default_text = vz::debug(root / "default");
    const std::string default_next_text = vz::debug(root / kDefaultNext);
    kLog.debug({log::field("default", default_text), log::field("default_next", default_next_text)},
               "Ensuring the default profile points to the per-user profile");
    auto pointing_default = [root, target, before_change] { point_default(root, target, before_change); };
    co_await blocking("point default profile", std::move(pointing_default));
}

// A Nix command that does not wait for the profile's lock (`nix-env --set`,
// `nix profile install`) may have written to `default` meanwhile: a
// generation link after the largest it listed, and `default` re-pointed at
// it. Each pass retires the old links of the copies made so far, each once
// its copy has been read back, and their record, then looks again: what Nix
// added is copied above every per-user generation, the per-user profile
// follows what `default` now names, and `default` is re-pointed. The passes
// end when
// `default` names the per-user profile and has no generation left; a Nix
// command writing to `default` without end is given up on after a bound,
// leaving the record for the next run.
constexpr int kFoldPassesAtMost = 100;

void fold_what_nix_added(Copier& copier, std::vector<Relocation> copies, const fs::path& root) {
    const fs::path per_user_dir = root / kPerUserDir;
    const fs::path per_user_profile = per_user_dir / "profile";
    // The generation links of `default` folded so far → their copies' numbers.
    std::map<std::string, std::uint64_t> folded;
    for (int pass = 0; pass < kFoldPassesAtMost; ++pass) {
        for (const Relocation& copy : copies) {
            copier.ensure_copy(copy.old, copy.number);
            announce(copier.before_change, "remove relocated generation");
            remove_ignoring_errors(copy.old);
            folded.insert_or_assign(copy.old.filename().native(), copy.number);
        }
        // The copies made are all in place and their old links gone; the
        // record of their numbers is done with. Looking last makes the
        // migration end with a look that found nothing to fold.
        announce(copier.before_change, "remove migration record");
        remove_ignoring_errors(copier.record);
        const std::string target = read_link(root / "default");
        Generations added = list_generations(root, "default");
        if (added.empty() && target == per_user_profile.native()) return;
        kLog.debug("A Nix command wrote {} generations to `default` during the migration", added.size());
        std::stable_partition(added.begin(), added.end(),
                              [&](const auto& generation) { return !names_generation(target, generation.second); });
        std::uint64_t largest = 0;
        for (const auto& [number, path] : list_generations(per_user_dir, "profile")) largest = std::max(largest, number);
        copies = copier.number_copies(added, largest, {});
        copier.place_copies(copies);
        for (auto& copy : copies) copy.number = copier.ensure_copy(copy.old, copy.number);
        // The per-user profile follows what `default` names. Nix writes its
        // generation before it re-points `default` at it, so that may be one
        // folded in an earlier pass, or none yet: a Nix command writes a
        // generation only to use it, so the newest it wrote is then in use.
        std::optional<std::uint64_t> current;
        for (const auto& copy : copies)
            if (names_generation(target, copy.old)) current = copy.number;
        for (const auto& [name, number] : folded)
            if (!current && names_generation(target, root / name)) current = number;
        if (!current && !copies.empty()) current = copies.back().number;
        if (current)
            replace_link(per_user_profile, generation_path(per_user_dir, *current).filename().native(),
                         per_user_dir / "profile.next", copier.before_change);
        if (target != per_user_profile.native()) point_default(root, target, copier.before_change);
    }
    kLog.warn("Nix commands kept writing to `default` during the migration; the next one folds what is left");
}

// Appends `default`'s generations to the per-user history and points the
// links at the per-user profile, both profiles' locks held.
boost::asio::awaitable<void> join_histories(fs::path root, fs::path home_dir, BeforeChange before_change) {
    const fs::path default_link = root / "default";
    const fs::path per_user_dir = root / kPerUserDir;

    // Read again under the locks: a Nix command may have re-pointed it.
    auto reading = [default_link] { return read_link(default_link); };
    const std::string target = co_await blocking("read default", std::move(reading));

    const fs::path record = root / kRecord;
    auto reading_record = [record] { return read_record(record); };
    const Relocations relocated_before = co_await blocking("read migration record", std::move(reading_record));

    const Generations per_user = co_await profile_paths(per_user_dir, "profile");
    std::uint64_t largest = 0;
    for (const auto& [number, path] : per_user) largest = std::max(largest, number);

    // The generation `default` names goes last, so that it is the newest
    // one: the next generation (the upgrade's) rolls back to it.
    Generations defaults = co_await profile_paths(root, "default");
    std::stable_partition(defaults.begin(), defaults.end(),
                          [&](const auto& generation) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): a plain lambda, called at once
                              return !names_generation(target, generation.second);
                          });

    auto copier = std::make_shared<Copier>(Copier{per_user_dir, record, 1, before_change});
    // The copies are read back before anything points at them, and one a
    // Nix command wrote over meanwhile is made again above.
    auto placing = [copier, defaults, largest, relocated_before] {
        auto copies = copier->number_copies(defaults, largest, relocated_before);
        copier->place_copies(copies);
        for (auto& copy : copies) copy.number = copier->ensure_copy(copy.old, copy.number);
        return copies;
    };
    const std::vector<Relocation> copies = co_await blocking("relocate generations", std::move(placing));

    co_await point_links(root, home_dir, target, copies, before_change);

    // Only now, with every generation reachable through its copy, do the old
    // generation links go; the record goes last, so that until then a later
    // run knows the migration is unfinished.
    auto folding = [copier, copies, root] { fold_what_nix_added(*copier, copies, root); };
    co_await blocking("remove relocated generations", std::move(folding));
}

}  // namespace

// Taken in this order wherever both are taken.
struct HeldProfiles::Locks {
    Locks(const fs::path& default_link, const fs::path& per_user_profile)
        : default_profile(default_link), per_user_profile(per_user_profile) {}
    ProfileLock default_profile;
    ProfileLock per_user_profile;
};

HeldProfiles::HeldProfiles(std::unique_ptr<Locks> locks) : locks_(std::move(locks)) {}
HeldProfiles::~HeldProfiles() = default;
HeldProfiles::HeldProfiles(HeldProfiles&&) noexcept = default;

boost::asio::awaitable<HeldProfiles> hold_profiles(fs::path root) {
    auto locking = [root] {
        return std::make_unique<HeldProfiles::Locks>(root / "default", root / kPerUserDir / "profile");
    };
    co_return HeldProfiles(co_await blocking("lock the profiles", std::move(locking)));
}

boost::asio::awaitable<HeldProfiles> keep_one_history(fs::path root, fs::path home_dir) {
    auto creating = [root] { create_per_user_dir(root, {}); };
    co_await blocking("create per-user directory", std::move(creating));
    HeldProfiles held = co_await hold_profiles(root);
    auto checking = [root] { return migration_pending(root); };
    if (co_await blocking("look for a split history", std::move(checking))) {
        kLog.info("Folding what Nix wrote to `default` since the migration into the per-user history");
        co_await join_histories(root, home_dir, {});
    }
    co_return held;
}

boost::asio::awaitable<void> migrate(fs::path root, fs::path home_dir, BeforeChange before_change) {
    const std::string root_text = vz::debug(root);
    const std::string home_text = vz::debug(home_dir);
    auto span = kLog.info_span("migrate", {log::field("root", root_text), log::field("home_dir", home_text)}).enter();

    // Nothing changes where `default` is no link: it is read again under
    // the locks.
    auto reading = [default_link = root / "default"] { return read_link(default_link); };
    (void)co_await blocking("read default", std::move(reading));

    auto creating = [root, before_change] { create_per_user_dir(root, before_change); };
    co_await blocking("create per-user directory", std::move(creating));

    // Nix commands that take their profile's lock wait until both profiles
    // are settled; the others are folded in.
    const HeldProfiles held = co_await hold_profiles(root);
    co_await join_histories(root, home_dir, before_change);
}

}  // namespace vz::profile
