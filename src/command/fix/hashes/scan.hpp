#pragma once
// Reading one project file and finding every match of the search map in it.
// Each pattern runs over the whole text; line numbers come from the offsets.
// A file that contains none of the texts a match needs is not searched.

#include "command/fix/hashes/types.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::command::fix_hashes {

struct SourceFile {
    std::string text;
    // What the file was when it was read (size, modification time, inode, mode).
    struct stat status {};
};

// The whole regular file at `path`. None when there is nothing to read there:
// the path does not exist (any more), is a symbolic link or is not a regular
// file. Throws vz::Error when the file cannot be read or is not UTF-8.
std::optional<SourceFile> read_source(const std::filesystem::path& path);

// Whether the file at `path` is still the one `before` describes.
bool unchanged_on_disk(const std::filesystem::path& path, const struct stat& before);

struct Match {
    const SearchKey* key;
    const SearchReplace* entry;
    std::size_t line_index;
    // Byte offsets in the line.
    std::size_t start;
    std::size_t end;
};

// The text split at every "\n": a final "\n" gives a last, empty line, a
// "\r" stays in its line, and joining with "\n" gives the text back.
std::vector<std::string_view> split_lines(std::string_view text);

// Finds the matches of a search map. A text is searched only when a quote
// in it is followed by the start of a wrong hash, or when it holds a
// placeholder name; most files are ruled out by that one pass.
class Scanner {
public:
    explicit Scanner(const SearchMap& map);

    // Every match in `text`, ordered by line, then by the key order of the
    // map, then from left to right; matches of one entry do not overlap.
    std::vector<Match> find(std::string_view text) const;

private:
    bool may_match(std::string_view text) const;

    const SearchMap& map_;
    // The first eight bytes of every wrong hash, sorted.
    std::vector<std::uint64_t> prefixes_;
    // Texts looked for as they are: shorter hashes and placeholder names.
    std::vector<std::string> needles_;
};

}  // namespace vz::command::fix_hashes
