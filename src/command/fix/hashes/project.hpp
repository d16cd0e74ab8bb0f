#pragma once
// Which files of a project `fix hashes` searches: one file, the files git
// tracks in a work tree, or the files found by walking an unversioned
// directory. Only Nix expressions, JSON and TOML files are considered.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vz::command::fix_hashes {

struct ListingEntry {
    // Where the file is read and written.
    std::filesystem::path full;
    // How it is shown: relative to the work tree or walked directory.
    std::filesystem::path display;
    // The directory beneath which `full` is opened: the work tree, the walked
    // directory, or the directory of a single file.
    std::filesystem::path root;

    // `full` below `root`.
    std::filesystem::path relative() const;
};

class Project {
public:
    struct SingleFile {
        std::filesystem::path path;
    };
    struct Git {
        std::filesystem::path workdir;
        // The directory relative to `workdir`; none for the work tree itself.
        std::optional<std::filesystem::path> subdir;
    };
    struct Unversioned {
        std::filesystem::path dir;
    };
    using Kind = std::variant<SingleFile, Git, Unversioned>;

    explicit Project(Kind kind) : kind_(std::move(kind)) {}

    // The git work tree that holds the canonical directory `dir`, or the
    // directory itself when no repository holds it. Throws vz::Error for a
    // repository without a work tree.
    static Project try_from_root(const std::filesystem::path& dir);

    const Kind& kind() const noexcept { return kind_; }

    // The project's files in listing order, each path once. Throws vz::Error.
    boost::asio::awaitable<std::vector<ListingEntry>> list_files() const;

    // The tracked files below `subdir` of the work tree (`git ls-files`).
    static boost::asio::awaitable<std::vector<ListingEntry>> list_git_files(
        std::filesystem::path git_dir, std::optional<std::filesystem::path> subdir);
    // The regular files below `dir`, without following symbolic links.
    static std::vector<ListingEntry> list_unversioned_files(const std::filesystem::path& dir);

private:
    Kind kind_;
};

// Whether a file of this name is searched: its extension is exactly "nix",
// "json" or "toml" (a name like ".nix" has no extension).
bool searched_name(std::string_view file_name);

}  // namespace vz::command::fix_hashes
