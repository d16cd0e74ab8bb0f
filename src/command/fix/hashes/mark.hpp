#pragma once
// What a rewrite in place puts on the file itself, in an extended attribute,
// from just before its first byte changes until its new text is whole: where
// the running user keeps its record (records.hpp), and the size and SHA-256
// digest of the old and of the new text. Whoever comes to the file next,
// whatever their identity or state directory, can tell from it that a
// rewrite may be half done, and where the old text is. Only those who may
// write the file can put one there. A marked file whose text is whole (the
// old text, the new text, or the new text followed by the blanks the rewrite
// writes before it cuts the file) is made good by any run that may write it,
// from the file itself; one whose text is none of these is left as it is,
// and what is written into it then only ever comes from the running user's
// own record.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vz::command::fix_hashes {

struct Mark {
    // The record of the run that put it there.
    std::filesystem::path record;
    std::size_t old_size = 0;
    std::string old_digest;
    std::size_t new_size = 0;
    std::string new_digest;

    // The mark of a rewrite from `old_text` to `new_text`, kept in `record`.
    static Mark of(std::filesystem::path record, std::string_view old_text, std::string_view new_text);
    // Whether `text` is the old or the new text: the rewrite is not half done.
    bool whole(std::string_view text) const;
    // Whether `text` is the new text followed only by the blanks that make
    // it as long as the old one: the rewrite stopped before its cut.
    bool padded(std::string_view text) const;
};

// What a file's text is to the rewrite its mark tells of.
enum class Marked {
    // It carries no mark, or its file system keeps none.
    unmarked,
    // The old or the new text.
    whole,
    // The new text followed by the rewrite's blanks (Mark::padded).
    padded,
    // Anything else, or a mark that cannot be read: half written, or
    // changed since.
    torn,
};

struct FileMark {
    enum class State {
        // The file carries no mark.
        none,
        // Its file system keeps no extended attributes.
        unsupported,
        // It carries a mark, in `mark` when it can be read.
        present,
    };
    State state = State::none;
    std::optional<Mark> mark;

    Marked judge(std::string_view text) const;
};

// The text of a mark and the mark a text holds, when it is one.
std::string format_mark(const Mark& mark);
std::optional<Mark> parse_mark(std::string_view text);

// The mark of the file open as `fd`. Throws vz::Error when it cannot be read.
FileMark read_mark(int fd, const std::filesystem::path& name);
// Puts `mark` on the file open as `fd`, and flushes it; false, changing
// nothing, where its file system keeps no extended attributes or refuses
// this one (read-only attributes, no room left for them): the file is then
// rewritten as on a file system without them. Throws vz::Error.
bool put_mark(int fd, const Mark& mark, const std::filesystem::path& name);
// Takes the mark off the file open as `fd`, if it carries one. Throws vz::Error.
void remove_mark(int fd, const std::filesystem::path& name);

// Why `file`, whose mark tells of a rewrite that did not finish and which
// holds none of its whole texts, is left: where its old text is, if
// anywhere (`record`, from the mark; empty for a mark that cannot be read),
// and how to let runs fix it again.
std::string left_torn(const std::filesystem::path& record, const std::filesystem::path& file);

}  // namespace vz::command::fix_hashes
