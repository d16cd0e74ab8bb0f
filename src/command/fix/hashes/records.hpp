#pragma once
// What a rewrite in place keeps until it is done, so that the next run can
// make good one that ended half way: one record per file, in a directory
// that no one but the running user can write. A record names its file by
// device and inode and holds the file's old and new text, each with its
// size and SHA-256 digest; a file is found by what it is, never by a name
// beside it that someone else could have made.

#include "util/unique_fd.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vz::command::fix_hashes {

struct Record {
    std::filesystem::path path;
    // False for a file in the record's place that is not a whole record of
    // this file: its texts are empty.
    bool whole = false;
    std::string old_text;
    std::string new_text;
};

// Whether writing `new_text` over `old_text` from the first byte on, then
// cutting the file to the new length, leaves `text` at some moment: the old
// text, the new text, or the new text's first bytes followed by the rest of
// the old text (by nothing once the new text has grown past the old).
bool left_by_rewrite(std::string_view text, std::string_view old_text, std::string_view new_text);

class Records {
public:
    // The running user's state directory: $XDG_STATE_HOME, else
    // ~/.local/state, where under sudo "~" is root's home from the user
    // database rather than the $HOME sudo may have kept. Throws vz::Error.
    static std::filesystem::path state_of_this_user();

    // The records kept in "veltrane-zivi/fix-hashes" below `state`.
    explicit Records(std::filesystem::path state);

    const std::filesystem::path& directory() const noexcept { return directory_; }
    // Where the record of `file` is kept.
    std::filesystem::path path_of(const struct stat& file) const;

    // The record of `file`, when there is one. Throws vz::Error when the
    // directory or the record is not private to the running user, or the
    // record cannot be read.
    std::optional<Record> find(const struct stat& file);
    // Keeps the record of `file`, rewritten from `old_text` to `new_text`;
    // the directory is made first when missing. The record is on disk and
    // whole once this returns. Throws vz::Error, also when the file has a
    // record already.
    void keep(const struct stat& file, std::string_view old_text, std::string_view new_text);
    // Removes the record of `file`. Throws vz::Error.
    void remove(const struct stat& file);

private:
    // The directory, opened once; made, with what it is in, when `make`
    // (else -1 when it does not exist), its own two levels without
    // following links.
    int open(bool make);

    std::filesystem::path state_;
    std::filesystem::path directory_;
    UniqueFd fd_;
};

}  // namespace vz::command::fix_hashes
