#pragma once
// Reading one project file and finding every match of the search map in it.
// Each pattern runs over the whole text; line numbers come from the offsets.
// A file that contains none of the texts a match needs is not searched.

#include "command/fix/hashes/types.hpp"

#include <sys/stat.h>

#include <cstddef>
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

// Every match of `map` in `text`, ordered by line, then by the key order of
// the map, then from left to right; matches of one entry do not overlap.
std::vector<Match> find_matches(const SearchMap& map, std::string_view text);

}  // namespace vz::command::fix_hashes
