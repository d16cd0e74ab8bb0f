#pragma once
// Reading one project file and finding every match of the search map in it.
// Each pattern runs over the whole text; line numbers come from the offsets.
// A file that contains none of the texts a match needs is not searched.

#include "command/fix/hashes/project.hpp"
#include "command/fix/hashes/tree.hpp"
#include "command/fix/hashes/types.hpp"
#include "util/unique_fd.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vz::command::fix_hashes {

struct SourceFile {
    std::string text;
    // What the file was when it was read (size, modification time, inode, mode).
    struct stat status {};
    // The file as it was read, open for reading.
    UniqueFd fd;
};

// The most a project file may hold to be read.
inline constexpr std::size_t kSourceLimit = 64 << 20;

// The regular file at `relative` below the tree's root, open for reading
// with its status but not yet read, or why there is nothing to read: `gone`
// also for a path that is not a regular file. Throws vz::Error.
std::variant<SourceFile, Unreachable> open_source(const Tree& tree, const std::filesystem::path& relative);
// Reads the whole file into `source.text`; `path` names it in errors.
// Throws vz::Error when it cannot be read or holds more than kSourceLimit bytes.
void read_text(SourceFile& source, const std::filesystem::path& path);
// Reads the whole file into `source.text` once more, from its first byte.
// Throws vz::Error as read_text.
void read_again(SourceFile& source, const std::filesystem::path& path);
// Throws vz::Error when the text read is not UTF-8.
void check_utf8(const SourceFile& source, const std::filesystem::path& path);

// The whole regular file at `relative` below the tree's root (open_source,
// read_text, check_utf8), or why there is nothing to read.
std::variant<SourceFile, Unreachable> read_source(const Tree& tree, const std::filesystem::path& relative);

// Reads the listed files of a project beneath their root, opening each
// root once for the files that follow it.
class ProjectReader {
public:
    // The tree that holds `entry`.
    const Tree& tree_of(const ListingEntry& entry);
    // The file, open but not read (open_source), or why there is nothing
    // to read.
    std::variant<SourceFile, Unreachable> open(const ListingEntry& entry);
    // The file's content, or why there is nothing to read (read_source).
    std::variant<SourceFile, Unreachable> read(const ListingEntry& entry);
    // The tree of the file read last.
    const Tree& tree() const { return *tree_; }

private:
    std::optional<Tree> tree_;
};

// Tells the user on standard error that a listed file was passed over, and why.
void report_skipped(const ListingEntry& entry, std::string_view reason);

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

// How a file's text is read: as a Nix expression (a ".nix" file) or as
// anything else, such as JSON or TOML.
enum class Syntax { nix, other };
Syntax syntax_of(const std::filesystem::path& path);

// Finds the matches of a search map. A text is searched only when a quote
// in it is followed by the start of a wrong hash, or when it holds a
// placeholder name; most files are ruled out by that one pass.
class Scanner {
public:
    explicit Scanner(const SearchMap& map);

    // Every match in `text`, ordered by line, then by the key order of the
    // map, then from left to right; matches of one entry do not overlap.
    // Only matches that a quoted hash can replace without breaking the text
    // or changing a name are kept: a placeholder only where a Nix expression
    // uses it as a value (nix_uses), a hash between pairs of single quotes
    // only where they open a Nix string (or in a comment). Throws vz::Error
    // when a pattern cannot be matched.
    std::vector<Match> find(std::string_view text, Syntax syntax) const;
    // The matches in a listed file's text, or none when the text cannot be
    // searched, which is reported.
    std::optional<std::vector<Match>> find(const ListingEntry& entry, std::string_view text) const;

private:
    bool may_match(std::string_view text) const;

    const SearchMap& map_;
    // The first eight bytes of every wrong hash, sorted.
    std::vector<std::uint64_t> prefixes_;
    // Texts looked for as they are: shorter hashes and placeholder names.
    std::vector<std::string> needles_;
};

// What the listed file `entry`, whose path goes through a symbolic link,
// leads to, when it may be searched: a regular file beneath the tree's root
// read as UTF-8 (an empty text when it leads to nothing). Nothing for a
// target outside the tree or one that cannot be read: it is never read or
// written through the link.
struct LinkTarget {
    std::string text;
    Syntax syntax = Syntax::other;
};
std::optional<LinkTarget> link_target(const ListingEntry& entry);

// Whether the file a link leads to (link_target) may need a change: a link
// to a text without a match needs nothing; anything else is left as it is.
bool link_needs_work(const std::optional<LinkTarget>& target, const Scanner& scanner);

}  // namespace vz::command::fix_hashes
