/*
 * Walks a tree depth first, following links, and gathers the relative path of each entry that is
 * not a directory. Each visit carries two paths: the real one for system calls and the relative
 * one that is recorded. Unreadable entries are logged and passed over, so the result can be
 * partial and no error reaches the caller.
 */
#include "profile/file_set.hpp"

#include "util/debug.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <utility>

namespace vz::profile {
namespace {

namespace fs = std::filesystem;

using Identity = std::pair<dev_t, ino_t>;

class Walk {
public:
    Walk(const fs::path& base, const log::Target& log) : base_(base), log_(log) {}

    FileSet run() {
        visit(base_, fs::path());
        return std::move(found_);
    }

private:
    void skip(const std::string& error) {
        const std::string base_text = vz::debug(base_);
        log_.debug({log::field("base_path", base_text), log::field("e", error)}, "Error walking the file tree, skipping.");
    }

    void visit(const fs::path& path, const fs::path& relative) {
        struct stat status {};
        // stat rather than lstat, so a link is judged by its target and a dangling one fails here.
        if (::stat(path.c_str(), &status) != 0) {
            skip(fmt::format("IO error for operation on {}: {}", path.string(),
                             std::error_code(errno, std::system_category()).message()));
            return;
        }
        if (!S_ISDIR(status.st_mode)) {
            found_.insert(relative);
            return;
        }
        const Identity identity{status.st_dev, status.st_ino};
        // Device and inode are compared because a loop reaches the same directory under a new
        // path. Only open ancestors count: two sibling links to one directory are both walked.
        if (std::find(ancestors_.begin(), ancestors_.end(), identity) != ancestors_.end()) {
            skip(fmt::format("File system loop found: {} points to an ancestor", path.string()));
            return;
        }
        std::error_code error;
        fs::directory_iterator entries(path, error);
        if (error) {
            skip(fmt::format("IO error for operation on {}: {}", path.string(), error.message()));
            return;
        }
        ancestors_.push_back(identity);
        for (; entries != fs::directory_iterator(); entries.increment(error)) {
            const auto name = entries->path().filename();
            visit(entries->path(), relative.empty() ? name : relative / name);
        }
        // A failed increment turns the iterator into the end iterator, so the error shows only
        // after the loop. Entries found before it stay.
        if (error) skip(fmt::format("IO error for operation on {}: {}", path.string(), error.message()));
        ancestors_.pop_back();
    }

    const fs::path& base_;
    const log::Target& log_;
    std::vector<Identity> ancestors_;
    FileSet found_;
};

}  // namespace

FileSet collect_children(const std::filesystem::path& base, const log::Target& log) { return Walk(base, log).run(); }

std::vector<std::filesystem::path> shared_paths(const FileSet& a, const FileSet& b) {
    std::vector<std::filesystem::path> shared;
    // Needs both inputs sorted alike, which FileSet ensures: {bin/a, lib/b} and {lib/b, share/c}
    // give lib/b.
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared));
    return shared;
}

}  // namespace vz::profile
