/*
 * Finds out which files of a directory are candidates for the search and lists them. try_from_root
 * settles through libgit2 whether the directory lies in a work tree, and list_files later acts on
 * that stored choice: a single file is returned as it is, a work tree is listed by running git
 * ls-files, and a directory outside a repository is walked with readdir. The routes all yield
 * ListingEntry values whose root is the directory the file lies beneath. The walk filters by
 * searched_name and the git route by pathspecs, so a tracked ".nix" is listed by git but passed
 * over by the walk.
 */
#include "command/fix/hashes/project.hpp"

#include "error/error.hpp"
#include "error/os_error.hpp"
#include "logging/target.hpp"
#include "process/command.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <git2.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <unordered_set>

namespace vz::command::fix_hashes {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::fix::hashes::project"};

// A value of 128 becomes "Some(128)" and a missing one "None", as the message for a failed git run
// shows them.
std::string optional_display(const std::optional<int>& value) {
    return value ? fmt::format("Some({})", *value) : "None";
}

// The work tree of the repository that holds `dir`, by libgit2's discovery
// (the rules git applies to find a repository). None when there is no
// repository; a bare repository is an error. A repository owned by someone
// else is found all the same: whether git may use it is for git to say when
// it lists the files, so that it is never walked as an unversioned directory.
std::optional<std::filesystem::path> discover_workdir(const std::filesystem::path& dir) {
    // libgit2 counts its initialisations, so this call needs one matching shutdown on each way
    // out, the throw for a bare repository included.
    git_libgit2_init();
    // Declared before `repo` and so destroyed after it: the repository handle is freed while the
    // library is still up.
    struct Shutdown {
        ~Shutdown() { git_libgit2_shutdown(); }
    } shutdown;
    // The setting belongs to the library as a whole, not to one handle, and has to be made before
    // the open below.
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    git_repository* raw = nullptr;
    if (git_repository_open_ext(&raw, dir.c_str(), 0, nullptr) != 0) {
        const git_error* error = git_error_last();
        std::string err = error != nullptr && error->message != nullptr ? error->message : "unknown error";
        kLog.debug({log::field("err", err)}, "Could not discover a Git repository");
        return std::nullopt;
    }
    std::unique_ptr<git_repository, decltype(&git_repository_free)> repo(raw, &git_repository_free);
    const std::filesystem::path path = git_repository_path(repo.get());
    const char* workdir = git_repository_workdir(repo.get());
    kLog.debug({log::field("trust", "default"), log::field("path", path.string())}, "Discovered a Git repository");
    if (workdir == nullptr) throw Error(fmt::format("Could not find working directory for {}", path.string()));
    std::error_code ec;
    // Links are resolved so that the result can be compared, part by part, with the canonical
    // directory given to try_from_root.
    auto canonical = std::filesystem::weakly_canonical(workdir, ec);
    if (ec) canonical = std::filesystem::path(workdir);
    return canonical.lexically_normal();
}

// Turns "/a/b/" into "/a/b" and leaves "/" alone, which has no relative part. lexically_normal
// keeps a final separator, so without this two spellings of one directory would compare unequal.
std::filesystem::path without_trailing_separator(std::filesystem::path path) {
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

// Both members are references: the root and the output vector must outlive the walk, and the whole
// recursion appends to the one vector.
struct Walker {
    const std::filesystem::path& root;
    std::vector<ListingEntry>& out;

    [[noreturn]] void fail(const std::filesystem::path& path, int error) const {
        throw_os_error(error, fmt::format("IO error for operation on {}", path.string()));
    }

    // `relative` is the directory's path below the root ("" for the root).
    void walk(const std::filesystem::path& directory, const std::filesystem::path& relative) {
        // O_NOFOLLOW makes the open fail if a link has taken the directory's place since its
        // parent was read.
        int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) fail(directory, errno);
        // On success the stream owns the descriptor and closedir closes it; when fdopendir fails
        // the descriptor is still ours, so it is closed by hand below.
        std::unique_ptr<DIR, decltype(&::closedir)> listing(::fdopendir(fd), &::closedir);
        if (!listing) {
            const int error = errno;
            ::close(fd);
            fail(directory, error);
        }
        for (;;) {
            // readdir returns null both at the end and on failure, and only errno tells them
            // apart, so it is cleared before each call.
            errno = 0;
            const dirent* entry = ::readdir(listing.get());
            if (entry == nullptr) {
                if (errno != 0) fail(directory, errno);
                return;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = entry->d_type;
            // Some file systems do not report a type with the name; the entry is then inspected
            // without following it if it is a link.
            if (type == DT_UNKNOWN) {
                struct stat status {};
                if (::fstatat(::dirfd(listing.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                    fail(directory / name, errno);
                // DT_LNK stands here for whatever is neither a directory nor a regular file, since
                // the branches below skip all of these alike.
                type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
            }
            const auto child_relative = relative.empty() ? std::filesystem::path(name) : relative / name;
            if (type == DT_DIR)
                walk(directory / name, child_relative);
            else if (type == DT_REG && searched_name(name))
                out.push_back(ListingEntry{directory / name, child_relative, root});
        }
    }
};

}  // namespace

std::filesystem::path ListingEntry::relative() const {
    // `full` is `root` joined with the relative path, so it is mostly a suffix.
    const std::string& whole = full.native();
    const std::string& base = root.native();
    // With root "/r" and full "/r/a/b.nix" the cut is 3 and the result "a/b.nix"; root "/r/" gives
    // the same cut. For "/rr/x.nix" the character before the cut is "r", not "/", so the lexical
    // fallback answers "../rr/x.nix".
    const std::size_t cut = base.ends_with('/') ? base.size() : base.size() + 1;
    if (whole.size() > cut && whole.starts_with(base) && whole[cut - 1] == '/') return whole.substr(cut);
    return full.lexically_relative(root);
}

bool searched_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view extension = name.substr(dot + 1);
    return extension == "nix" || extension == "json" || extension == "toml";
}

Project Project::try_from_root(const std::filesystem::path& dir) {
    auto span = kLog.info_span("try_from_root", {log::field("dir", dir.string())});
    auto entered = span.enter();
    kLog.trace("Discovering Git root");
    auto workdir = discover_workdir(dir);
    if (!workdir) return Project(Unversioned{dir});
    const auto normal_dir = without_trailing_separator(dir.lexically_normal());
    const auto normal_workdir = without_trailing_separator(*workdir);
    if (normal_dir == normal_workdir) return Project(Git{normal_workdir, std::nullopt});
    auto relative = normal_dir.lexically_relative(normal_workdir);
    // lexically_relative yields an empty path when it finds no relation, and a leading ".." when
    // the directory lies outside the work tree.
    if (relative.empty() || *relative.begin() == "..")
        throw Error("Passed-in directory is not a subdirectory of the Git root");
    return Project(Git{normal_workdir, relative});
}

boost::asio::awaitable<std::vector<ListingEntry>> Project::list_files() const {
    auto span = kLog.info_span("list_files");
    auto entered = span.enter();
    if (const auto* single = std::get_if<SingleFile>(&kind_))
        co_return std::vector<ListingEntry>{ListingEntry{single->path, single->path, single->path.parent_path()}};
    if (const auto* git = std::get_if<Git>(&kind_)) co_return co_await list_git_files(git->workdir, git->subdir);
    co_return list_unversioned_files(std::get<Unversioned>(kind_).dir);
}

// The paths are taken by value so that the coroutine frame owns them while it is suspended.
boost::asio::awaitable<std::vector<ListingEntry>> Project::list_git_files(
    std::filesystem::path git_dir, std::optional<std::filesystem::path> subdir) {
    auto span = kLog.info_span("list_git_files", {log::field("git_dir", git_dir.string()),
                                                  log::field("subdir", subdir ? subdir->string() : "None")});
    auto entered = span.enter();
    kLog.debug("Running git ls-files");
    // git runs in the directory itself, so the directory's name is never
    // read as a pathspec, and prints paths relative to the work tree.
    process::Command git("git");
    // A "*" in a pathspec also matches "/", so files at each depth are found. With -z the names
    // end in NUL and are not quoted, so unusual characters arrive unchanged.
    git.search_path()
        .arg("-C")
        .arg((subdir ? git_dir / *subdir : git_dir).string())
        .args({"ls-files", "-z", "--full-name", "--", "*.nix", "*.json", "*.toml"})
        .set_stdin(process::Stdio::null)
        .kill_on_drop(true);
    // The patterns above are globs whatever the user's settings say.
    for (const char* name : {"GIT_LITERAL_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS"})
        git.env_remove(name);
    const auto output = co_await git.output();
    if (!output.status.success())
        throw Error(fmt::format("git ls-files exited with code={} signal={}", optional_display(output.status.code()),
                                optional_display(output.status.signal())));

    std::vector<ListingEntry> entries;
    // The views point into `output`, which must stay alive and unchanged until the loop is done.
    std::unordered_set<std::string_view> seen;
    std::string_view rest = output.standard_output;
    while (!rest.empty()) {
        // If the last name has no NUL after it, substr takes all that is left and the loop ends.
        const std::size_t nul = rest.find('\0');
        const std::string_view piece = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        // An unmerged path is listed once per stage.
        if (piece.empty() || !seen.insert(piece).second) continue;
        entries.push_back(ListingEntry{git_dir / piece, std::filesystem::path(piece), git_dir});
    }
    co_return entries;
}

std::vector<ListingEntry> Project::list_unversioned_files(const std::filesystem::path& dir) {
    auto span = kLog.info_span("list_unversioned_files", {log::field("dir", dir.string())});
    auto entered = span.enter();
    kLog.debug({log::field("dir", dir.string())}, "Walking directory");
    std::vector<ListingEntry> entries;
    Walker{dir, entries}.walk(dir, {});
    return entries;
}

}  // namespace vz::command::fix_hashes
