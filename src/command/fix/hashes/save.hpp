#pragma once
// Writing a fixed file back in place, as the user's own editor would: the
// file keeps its inode, and with it its owner, group, mode, access list,
// extended attributes and every hard link. Our runs take turns on a file
// (an exclusive flock on the file itself while it is read, made good and
// written), and what a write in place needs to be made good after a run
// that ended half way is kept in the running user's records (records.hpp),
// never beside the file.

#include "command/fix/hashes/records.hpp"
#include "command/fix/hashes/scan.hpp"
#include "command/fix/hashes/tree.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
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
    // Why a file that may not be written is left, saying whose writability
    // was judged.
    std::string not_writable() const;

private:
    struct User {
        uid_t uid;
        std::vector<gid_t> groups;
    };
    std::optional<User> user_;
};

// The turns of this run on the files it may write: an exclusive flock on
// the file itself, which our runs hold while they read, make good and write
// it. All the run's waits for other programs together last at most
// kTurnWaits, so that one holding many files locked cannot hold the run for
// long.
class Turns {
public:
    static constexpr std::chrono::seconds kTurnWaits{20};

    explicit Turns(std::chrono::steady_clock::duration waits = kTurnWaits) : left_(waits) {}

    // Takes this run's turn on the file `source` holds open, `path`, then
    // takes the file's status anew; the turn lasts until the file is
    // closed. False when the run's time for waiting ran out first. Throws
    // vz::Error.
    bool take(SourceFile& source, const std::filesystem::path& path);

private:
    std::chrono::steady_clock::duration left_;
};

struct Recovery {
    enum class Outcome {
        // There was no record of the file, or it still held its old or
        // its new text: nothing was to be done.
        nothing,
        // It held part of its new text: the rewrite was completed.
        completed,
        // The record was kept for another file that had the same inode
        // number before: it was moved aside, and the file is as any other.
        retired,
        // It holds a text no rewrite could have left, or the record is not
        // whole: the record was moved aside so that it is reported this
        // once, and the file is as any other.
        outdated,
        // It held part of its new text, but changed before the rewrite could
        // be completed: the file was left as it is, with its record.
        left,
        // It carries the mark of a rewrite that this run keeps no whole
        // record of (another user's, one kept in another state directory,
        // one whose record is gone, a copy's), and holds none of its whole
        // texts: it is to be left as it is (left_torn). `record` is where
        // the mark says that rewrite's record is (empty for a mark that
        // cannot be read).
        elsewhere,
    };
    Outcome outcome = Outcome::nothing;
    // Where the record is now, for `retired`, `outdated`, `left` and
    // `elsewhere`.
    std::filesystem::path record;
    // The records of earlier runs that went to make room (Records::retire).
    std::vector<std::filesystem::path> removed;
};

// Whether a file, `source` as read, is to be made good during a turn on it
// (recover): the running user keeps a record of it, or it carries a mark.
// Throws vz::Error.
bool pending(const SourceFile& source, const std::filesystem::path& path, Records& records);

// Makes good a rewrite of the file that a run did not finish, during our
// turn on it (Turns), from `source.text` as read then: the rewrite is
// completed when the file is still that file and holds what it can have
// left; its old or new text need nothing more. The record and the file's
// mark (mark.hpp) then go. A record that does not describe the file as it
// is now is moved aside, or removed without a word when the file carries no
// mark, as its run never began to write it (or had finished). The file is
// then as any other. A marked file that this run keeps no whole record of
// is made good from the file itself: its old or new text only loses the
// mark, its new text followed by the rewrite's blanks is cut to the new
// length (`completed`); any other text is `elsewhere`. On completion
// `source` holds the new text and status. Throws vz::Error.
Recovery recover(const Tree& tree, const std::filesystem::path& relative, SourceFile& source, Records& records);

enum class Saved {
    written,
    // The file is no longer the one that was read, or another program put
    // another file in its place as it was written: it was left as it is.
    changed_on_disk,
    // Another program wrote into the file as it was being written: its
    // record is kept.
    changed_while_written,
};

// Writes `text` in place of the content of the file that `source` was read
// from (during this run's turn on it), at `relative` beneath the tree's root: room
// for it is made first, then its record is kept, then, once the path still
// leads to the file and the file still holds the text that was read, the
// file is marked (mark.hpp), the rewrite's image (rewrite_image) written
// over the old text, the file cut to its length and flushed, and, once the
// path still leads to it and it holds the new text, the mark and then the
// record removed. A run ended at any point leaves the old text, the new
// text, or the first part of the image followed by the rest of the old
// text, with the mark for whoever comes next and the record for the next
// run's `recover`. On failure the file keeps its old text, or, where not
// even that could be done, the mark and the record for the next run.
// Throws vz::Error.
Saved save_file(const Tree& tree, const std::filesystem::path& relative, const SourceFile& source,
                std::string_view text, Records& records);

}  // namespace vz::command::fix_hashes
