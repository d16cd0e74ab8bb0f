/*
 * Reads, lists, makes and renames the symbolic links that profile generations consist of, and
 * loads and stores the migration's record. A new link is made under a temporary name first and
 * renamed afterwards, so its final name goes from the old state to the new one with nothing in
 * between. The hook runs before the change it names, so a hook that throws stops the step there
 * and leaves the earlier changes on disk. Lookups use lstat or readlink, so a link whose target is
 * gone still counts as a link.
 */
#include "profile/profile_links.hpp"

#include "error/error.hpp"
#include "error/os_error.hpp"
#include "logging/target.hpp"
#include "platform/os/file_times.hpp"
#include "platform/rename.hpp"
#include "util/atomic_file.hpp"
#include "util/debug.hpp"
#include "util/regular_file.hpp"
#include "util/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

namespace vz::profile::links {
namespace {

namespace fs = std::filesystem;
using migration_plan::NotAGeneration;

constexpr log::Target kLog{"veltrane_zivi::profile::migrate"};
// A line of the record is some 30 bytes a generation of `default`.
constexpr std::size_t kRecordLimit = 64 << 20;
constexpr mode_t kRecordMode = 0644;

// `error` is taken by value, so the caller's errno is saved before building the path string can
// change it.
[[noreturn]] void throw_os_error(int error, const fs::path& path) {
    throw vz::os_error_report(error, path.string()).without_location();
}

// Fails with EEXIST when anything holds `link`, so callers clear the name first. The text is
// stored as given; its target need not exist.
void make_link(const std::string& text, const fs::path& link) {
    if (::symlink(text.c_str(), link.c_str()) != 0) throw_os_error(errno, link);
}

}  // namespace

// Gives the stored text itself: a relative one stays relative and is not resolved against the
// link's directory.
std::string read_link(const fs::path& link) {
    std::error_code error;
    auto text = fs::read_symlink(link, error);
    if (error) throw_os_error(error.value(), link);
    return text.native();
}

migration_plan::ProfileText text_or_none(const fs::path& path) {
    std::error_code error;
    auto text = fs::read_symlink(path, error);
    // readlink reports EINVAL for an entry that is not a link, so a plain file or directory counts
    // as none. Other errors, such as EACCES, throw, so an unreadable link is not mistaken for a
    // missing one.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::invalid_argument) return {};
    if (error) throw_os_error(error.value(), path);
    return text.native();
}

// A failing lstat gives false whatever its cause; is_free and slot_of instead throw on errors
// other than ENOENT.
bool is_link(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

void announce(const BeforeChange& before_change, std::string_view change) {
    if (before_change) before_change(change);
}

void remove_ignoring_errors(const fs::path& path) { (void)::unlink(path.c_str()); }

migration_plan::Generations list_generations(const fs::path& root, const std::string& prefix) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
    if (!dir) throw_os_error(errno, root);
    migration_plan::Generations found;
    while (true) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared before each call because the loop body may have set it.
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
        // Some file systems do not fill in d_type; lstat then decides. An entry that vanishes in
        // between makes the whole listing throw.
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
        const auto parsed = migration_plan::generation_of_name(name, prefix);
        if (const auto* number = std::get_if<std::uint64_t>(&parsed)) {
            found.emplace_back(*number, path);
            continue;
        }
        switch (std::get<NotAGeneration>(parsed)) {
        case NotAGeneration::Prefix:
            kLog.trace(fields, "Skipping file that does not start with the prefix '{}-'", prefix);
            break;
        case NotAGeneration::Suffix:
            kLog.trace(fields, "Skipping file that does not end with the suffix '-link'");
            break;
        case NotAGeneration::Number:
            kLog.trace(fields, "Skipping file that does not match '{}-<digit>-link'", prefix);
            break;
        }
    }
    // readdir promises no order. Comparing the numbers puts default-9-link before default-10-link,
    // which sorting by name would reverse.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return found;
}

void make_temporary_link(const std::string& text, const fs::path& temporary, const BeforeChange& before_change) {
    announce(before_change, "remove temporary link");
    // Nothing being there is the normal case, so the result is dropped. If something does stay,
    // make_link fails with EEXIST.
    remove_ignoring_errors(temporary);
    announce(before_change, "make temporary link");
    make_link(text, temporary);
}

void replace_link(const fs::path& link, const std::string& text, const fs::path& temporary,
                  const BeforeChange& before_change) {
    make_temporary_link(text, temporary, before_change);
    announce(before_change, "rename temporary link");
    // `temporary` must be on the same file system as `link`, or rename fails with EXDEV.
    rename_over(temporary, link);
}

// Announces nothing itself, so a caller has to do so first. Both names are taken as they are: a
// link at `to` is replaced, not followed.
void rename_over(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw_os_error(errno, to);
}

// Nix writes its new generation over a number it found free, which may be
// one a copy has taken since: a copy is a link of the same text.
migration_plan::Slot slot_of(const fs::path& at, const fs::path& old) {
    struct stat status {};
    if (::lstat(at.c_str(), &status) != 0) {
        // Only ENOENT proves the place free. Treating EACCES, for example, as free would hide an
        // existing entry.
        if (errno != ENOENT) throw_os_error(errno, at);
        return migration_plan::Slot::Free;
    }
    // The type is tested first because read_link throws on anything but a link. Only the texts are
    // compared, not the dates.
    const bool copy = S_ISLNK(status.st_mode) && read_link(at) == read_link(old);
    return copy ? migration_plan::Slot::Copy : migration_plan::Slot::Other;
}

bool is_free(const fs::path& at) {
    struct stat status {};
    if (::lstat(at.c_str(), &status) == 0) return false;
    if (errno != ENOENT) throw_os_error(errno, at);
    return true;
}

bool place_copy(const fs::path& old, const fs::path& temporary, const fs::path& at, const BeforeChange& before_change) {
    struct stat status {};
    if (::lstat(old.c_str(), &status) != 0) throw_os_error(errno, old);
    // utimensat expects the access time first and the modification time second.
    const std::array<timespec, 2> times{platform::accessed_time(status), platform::modified_time(status)};
    make_temporary_link(read_link(old), temporary, before_change);
    announce(before_change, "date temporary link");
    // Without AT_SYMLINK_NOFOLLOW the link's target would be dated instead. Dating comes before
    // the move, so the copy never appears at `at` with the wrong dates.
    if (::utimensat(AT_FDCWD, temporary.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0)
        throw_os_error(errno, temporary);
    announce(before_change, "move temporary link into place");
    try {
        // On false nothing here removes `temporary`; the next make_temporary_link on that name
        // does.
        return platform::rename_without_replacing(temporary, at);
    } catch (const Error& e) {
        const auto* cause = e.find<std::system_error>();
        if (cause == nullptr) throw;
        // Thrown anew so that the report names `at`, the place that could not be filled.
        throw_os_error(cause->code().value(), at);
    }
}

migration_plan::Record read_record(const fs::path& path) {
    std::string text;
    try {
        read_regular_file(path, kRecordLimit, Links::refuse, text);
    } catch (const Error& e) {
        const auto* failure = e.find<std::system_error>();
        // Only a missing file means an empty record. Any other read failure goes on to the caller,
        // so an unreadable record is not taken for one without entries.
        if (failure && failure->code() == std::errc::no_such_file_or_directory) return {};
        throw;
    }
    return migration_plan::parse_record(text);
}

void write_record(const fs::path& path, const migration_plan::Record& record, const BeforeChange& before_change) {
    announce(before_change, "write migration record");
    write_file_atomically(path, migration_plan::record_text(record), kRecordMode);
}

}  // namespace vz::profile::links
