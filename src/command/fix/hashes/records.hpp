#pragma once
// What a rewrite in place keeps until it is done, so that the next run can
// make good one that ended half way: one record per file, in a directory
// that no one but the running user can write. A record names its file by
// device and inode and by the path it was written through, and holds the
// file's old and new text, each with its size and SHA-256 digest; a file is
// found by what it is, never by a name beside it that someone else could
// have made. A record is written under a fresh random name in that
// directory, flushed, and renamed into place, by plain POSIX calls that
// every file system has.

#include "util/unique_fd.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::command::fix_hashes {

struct Record {
    std::filesystem::path path;
    // False for a file in the record's place that is not a whole record of
    // this file: its texts are empty.
    bool whole = false;
    // The path its file was rewritten through, when the record names one.
    std::optional<std::filesystem::path> file;
    std::string old_text;
    std::string new_text;
};

// What a rewrite writes over the old text from its first byte on, before
// the file is cut to the new length: the new text, followed by spaces up to
// the old length when it is shorter, so that a rewrite stopped between the
// two steps leaves the new text with blanks after it, never a part of the
// old text after the new one.
std::string rewrite_image(std::string_view old_text, std::string_view new_text);

// Whether a rewrite from `old_text` to `new_text` (rewrite_image, then the
// cut) leaves `text` at some moment: the old text, the new text, or the
// image's first bytes followed by the rest of the old text (by nothing once
// the image has grown past the old text).
bool left_by_rewrite(std::string_view text, std::string_view old_text, std::string_view new_text);

class Records {
public:
    // Of the records that earlier runs moved aside, at most this many are
    // kept, fewer by as many as this run moves aside; older ones go. A run
    // keeps every record it moves aside itself.
    static constexpr std::size_t kRetiredKept = 4;

    // The running user's state directory: $XDG_STATE_HOME, else
    // ~/.local/state. Under sudo it is always "~/.local/state" of root's
    // home from the user database, whatever HOME or XDG_STATE_HOME sudo
    // kept of the user's. Throws vz::Error.
    static std::filesystem::path state_of_this_user();

    // The records kept in "veltrane-zivi/fix-hashes" below `state`.
    explicit Records(std::filesystem::path state);

    const std::filesystem::path& directory() const noexcept { return directory_; }
    // Where the record of `file` is kept.
    std::filesystem::path path_of(const struct stat& file) const;

    // Whether any record is kept. Throws vz::Error as find does.
    bool any();
    // Whether a record of `file` is kept. Throws vz::Error as find does.
    bool has(const struct stat& file);
    // The record of `file`, when there is one. Throws vz::Error when the
    // directory or the record is not private to the running user, or the
    // record cannot be read.
    std::optional<Record> find(const struct stat& file);
    // The records kept for a rewrite through `path` of a file other than
    // `file`, which has been put in its place since (an editor's save by
    // rename): as device and inode. Throws vz::Error.
    std::vector<struct stat> replaced_at(const std::filesystem::path& path, const struct stat& file);
    // Keeps the record of `file`, rewritten through `path` from `old_text`
    // to `new_text`; the directory is made first when missing. The record
    // is on disk and whole once this returns. Throws vz::Error, also when
    // the file has a record already.
    void keep(const struct stat& file, const std::filesystem::path& path, std::string_view old_text,
              std::string_view new_text);
    // Removes the record of `file`, if it is still there. Throws vz::Error.
    void remove(const struct stat& file);
    // Moves the record of `file`, which no longer describes it, out of the
    // way under a name that no run looks at again and no other record has,
    // and returns that name with the records earlier runs moved aside that
    // went to keep within kRetiredKept. Throws vz::Error.
    struct Retired {
        std::filesystem::path record;
        std::vector<std::filesystem::path> removed;
    };
    Retired retire(const struct stat& file);

private:
    // The directory, opened once; made, with what it is in, when `make`
    // (else -1 when it does not exist), its own two levels without
    // following links. Records that a run ended before they were whole
    // are removed.
    int open(bool make);
    int open_existing(bool make);
    void sweep(int directory);
    // The names of the kept records, as "DEVICE-INODE".
    std::vector<std::string> names(int directory);

    // A kept record as its header names it.
    struct Named {
        std::string name;
        dev_t device;
        ino_t inode;
        std::filesystem::path file;
    };

    std::filesystem::path state_;
    std::filesystem::path directory_;
    UniqueFd fd_;
    // The records that name a path, read once.
    std::optional<std::vector<Named>> named_;
    // The names of the records this run moved aside.
    std::vector<std::string> retired_;
};

}  // namespace vz::command::fix_hashes
