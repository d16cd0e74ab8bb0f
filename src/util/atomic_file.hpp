#pragma once
// Replacing a file's content atomically: readers see either the old or the new
// content, never a part, and after a crash the target holds one of the two.

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "error/error.hpp"
#include "util/unique_fd.hpp"

namespace vz {

// A file renamed into place whose directory could not be flushed to stable
// storage afterwards: the new content is in place, and every reader and a
// restart see it; only a power cut could still undo the rename.
class NotFlushed : public TypedError<NotFlushed> {
public:
    explicit NotFlushed(const Error& failure) : TypedError(failure.alternate()) {
        set_cause(Typed{}, std::make_exception_ptr(failure));
    }
};

// Flushes the entries of `directory` (renames, links and removals in it) to
// stable storage. Throws vz::Error.
void sync_directory(const std::filesystem::path& directory);

// Writes `content` to a new temporary file beside `target` (a unique name,
// ".NAME.tmp.XXXXXX", private to this user until it is whole), gives it
// `mode`, flushes it to stable storage, renames it over `target` and flushes
// the directory. On failure the temporary file is removed and `target` is
// unchanged, except when only the directory's flush failed: that throws
// NotFlushed, the content being in place. Nothing else is made in the
// directory. Throws vz::Error naming the step and the path.
void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           mode_t mode);

// Removes what the writer above left in `directory` when it was stopped half
// way (files named ".NAME.tmp.XXXXXX"), but only regular files of this user's
// with no other name: what someone else put there under such a name stays.
// The caller makes sure that no writer of ours is at work in `directory`
// meanwhile. A missing directory has nothing to remove. Throws vz::Error.
void remove_atomic_leftovers(const std::filesystem::path& directory);

// The same for the leftovers of `target` only (".TARGET.tmp.XXXXXX"), for a
// directory that holds the files of others too.
void remove_atomic_leftovers_of(const std::filesystem::path& target);

// The same with a fixed temporary name `temporary`, which must be in the same
// directory as `target`. A stale temporary file (or link) of that name is removed
// first; the new one is created exclusively and never through a symbolic link.
void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           mode_t mode, const std::filesystem::path& temporary);

// Opens `path` for writing with mode 0600, creating it or truncating an existing
// regular file, and never following a symbolic link at `path`. A pre-existing
// file is given mode 0600 as well. Throws vz::Error.
UniqueFd create_private_file(const std::filesystem::path& path);

}  // namespace vz
