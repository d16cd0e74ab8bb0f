#pragma once
// The directory tree of a project, opened once at its root. Every file and
// directory below it is reached beneath the root without following a
// symbolic link in any component, so a link inside the project can never
// lead a read or a rewrite outside it.

#include "util/unique_fd.hpp"

#include <filesystem>
#include <variant>

namespace vz::command::fix_hashes {

// Why a path below the root cannot be opened.
enum class Unreachable {
    // It does not exist (any more), or a component is not a directory.
    gone,
    // A component, the last one included, is a symbolic link, or the path
    // leads out of the tree.
    through_link,
};

class Tree {
public:
    // Throws vz::Error when `root` cannot be opened as a directory.
    explicit Tree(std::filesystem::path root);

    const std::filesystem::path& root() const noexcept { return root_; }

    // Opens `relative` beneath the root with `flags` (O_CLOEXEC and
    // O_NOFOLLOW are added). Throws vz::Error for any other failure.
    std::variant<UniqueFd, Unreachable> open(const std::filesystem::path& relative, int flags) const;

private:
    std::filesystem::path root_;
    UniqueFd fd_;
};

}  // namespace vz::command::fix_hashes
