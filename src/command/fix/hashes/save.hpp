#pragma once
// Writing a fixed file back as writing it in place would for the user: only a
// file the user could write, keeping its owner, group, mode, access list,
// extended attributes and every hard link, and never leaving it half written
// without its previous content beside it.

#include "command/fix/hashes/scan.hpp"
#include "command/fix/hashes/tree.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vz::command::fix_hashes {

// Who a rewrite is done for: the process itself, or, when root runs the
// command through sudo, the user who ran sudo.
class Writer {
public:
    // The process itself: the system judges what it may write.
    Writer() = default;
    // A user by their ids, judged by the mode bits on top of the system's
    // judgement for the process.
    Writer(uid_t uid, std::vector<gid_t> groups);

    // The user named by SUDO_UID (with SUDO_GID and their groups) when the
    // process runs as root; otherwise the process itself.
    static Writer of_this_process();

    // Whether the file open as `fd`, with `status`, may be written.
    bool may_write(int fd, const struct stat& status) const;

private:
    struct User {
        uid_t uid;
        std::vector<gid_t> groups;
    };
    std::optional<User> user_;
};

enum class Saved {
    written,
    // The file is no longer the one that was read: it was left as it is.
    changed_on_disk,
    // The file can only be written in place and its directory cannot hold the
    // copy of its content kept meanwhile: it was left as it is.
    no_room_for_a_copy,
};

// Puts `text` in place of the content of the file that `source` was read
// from, at `relative` beneath the tree's root. The new content goes to a file
// beside it, given the file's owner, group, mode, access list and other
// extended attributes, and is renamed over it. Where a rename cannot keep the
// file itself (hard links, an owner or an attribute that cannot be given) or
// cannot be done, the file is written in place, after a complete copy of its
// content was put beside it and room for the new content was made; the copy
// goes once the new content is complete. A run ended at any point leaves
// the file with its old or its new content, or the copy beside it for the
// next run's `recover`. On failure the file keeps its previous content.
// Throws vz::Error.
Saved save_file(const Tree& tree, const std::filesystem::path& relative, const SourceFile& source,
                std::string_view text);

// Cleans up after a save of the file at `relative` that a run did not end:
// the file it was writing to take the file's place is removed, and a copy of
// the content the file had before a write in place is put back into it and
// removed. Throws vz::Error when that copy cannot be put back.
void recover(const Tree& tree, const std::filesystem::path& relative);

}  // namespace vz::command::fix_hashes
