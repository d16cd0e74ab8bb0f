#include "command/fix/hashes/scan.hpp"

#include "command/fix/hashes/fixers/fixer.hpp"
#include "command/fix/hashes/nix_syntax.hpp"
#include "error/error.hpp"
#include "error/os_error.hpp"
#include "util/regular_file.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace vz::command::fix_hashes {
namespace {

[[noreturn]] void fail_to_read(const std::filesystem::path& path, int error) {
    throw_os_error(error, fmt::format("Failed to read {}", path.string()));
}

bool contains(std::string_view text, std::string_view needle) {
    return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

bool entry_may_match(const SearchReplace& entry, std::string_view text) {
    return std::any_of(entry.needles.begin(), entry.needles.end(),
                       [&](const std::string& needle) { return contains(text, needle); });
}

}  // namespace

std::variant<SourceFile, Unreachable> open_source(const Tree& tree, const std::filesystem::path& relative) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    auto opened = tree.open(relative, O_RDONLY | O_NONBLOCK);
    if (auto* unreachable = std::get_if<Unreachable>(&opened)) return *unreachable;
    SourceFile file;
    file.fd = std::move(std::get<UniqueFd>(opened));
    if (::fstat(file.fd.get(), &file.status) != 0) fail_to_read(tree.root() / relative, errno);
    if (!S_ISREG(file.status.st_mode)) return Unreachable::gone;
    return file;
}

void read_text(SourceFile& source, const std::filesystem::path& path) {
    try {
        read_regular_file(source.fd.get(), path, kSourceLimit, source.text);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to read {}", path.string()));
    }
}

void read_again(SourceFile& source, const std::filesystem::path& path) {
    if (::lseek(source.fd.get(), 0, SEEK_SET) != 0) fail_to_read(path, errno);
    source.text.clear();
    read_text(source, path);
}

void check_utf8(const SourceFile& source, const std::filesystem::path& path) {
    if (!is_valid_utf8(source.text))
        throw Error("stream did not contain valid UTF-8").context(fmt::format("Failed to read {}", path.string()));
}

namespace {

// The text of the file in `opened`, if one was opened, read and checked.
std::variant<SourceFile, Unreachable> read_opened(std::variant<SourceFile, Unreachable> opened,
                                                  const std::filesystem::path& path) {
    if (auto* file = std::get_if<SourceFile>(&opened)) {
        read_text(*file, path);
        check_utf8(*file, path);
    }
    return opened;
}

}  // namespace

std::variant<SourceFile, Unreachable> read_source(const Tree& tree, const std::filesystem::path& relative) {
    return read_opened(open_source(tree, relative), tree.root() / relative);
}

const Tree& ProjectReader::tree_of(const ListingEntry& entry) {
    if (!tree_ || tree_->root().native() != entry.root.native()) tree_.emplace(entry.root);
    return *tree_;
}

std::variant<SourceFile, Unreachable> ProjectReader::open(const ListingEntry& entry) {
    return open_source(tree_of(entry), entry.relative());
}

std::variant<SourceFile, Unreachable> ProjectReader::read(const ListingEntry& entry) {
    return read_opened(open(entry), tree().root() / entry.relative());
}

void report_skipped(const ListingEntry& entry, std::string_view reason) {
    std::fputs(fmt::format("Skipping {}: {}\n", visible(entry.display.string()), visible(reason)).c_str(), stderr);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t newline = text.find('\n', start);
        if (newline == std::string_view::npos) break;
        lines.push_back(text.substr(start, newline - start));
        start = newline + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

namespace {

constexpr std::size_t kPrefix = sizeof(std::uint64_t);

std::uint64_t load(const char* at) {
    std::uint64_t value = 0;
    std::memcpy(&value, at, kPrefix);
    return value;
}

}  // namespace

Scanner::Scanner(const SearchMap& map) : map_(map) {
    for (const auto& [key, entry] : map) {
        for (const auto& hash : key) {
            if (hash.size() >= kPrefix)
                prefixes_.push_back(load(hash.data()));
            else
                needles_.push_back(hash);
        }
        for (const auto& needle : entry.needles)
            if (!key.contains(needle)) needles_.push_back(needle);
    }
    std::sort(prefixes_.begin(), prefixes_.end());
    prefixes_.erase(std::unique(prefixes_.begin(), prefixes_.end()), prefixes_.end());
}

bool Scanner::may_match(std::string_view text) const {
    if (std::any_of(needles_.begin(), needles_.end(), [&](const std::string& n) { return contains(text, n); }))
        return true;
    if (prefixes_.empty() || text.size() <= kPrefix) return false;
    const char* data = text.data();
    const std::size_t last = text.size() - kPrefix;
    // A hash follows a double quote or the second of two single quotes.
    for (std::size_t at = 0; at < last; ++at) {
        if (data[at] != '"' && data[at] != '\'') continue;
        if (std::binary_search(prefixes_.begin(), prefixes_.end(), load(data + at + 1))) return true;
    }
    return false;
}

Syntax syntax_of(const std::filesystem::path& path) { return path.extension() == ".nix" ? Syntax::nix : Syntax::other; }

namespace {

struct Found {
    const SearchKey* key;
    const SearchReplace* entry;
    std::size_t start;
    std::size_t end;
    // A placeholder reference rather than a quoted hash.
    bool placeholder = false;
};

// A character of a Nix identifier, or of a word in another script.
bool is_name_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '\'' || c == '-';
}

// Every whole reference to one of the placeholder `names` in `text`, in
// order: the name, not part of a longer one, with the dotted names before it
// (lib.fakeHash). Each name is found as it is and the dots and names before
// it are read backwards, never past the reference before, so the search
// reads the text a bounded number of times however long a dotted name runs.
std::vector<NixSpan> placeholder_references(std::string_view text, const std::vector<std::string>& names) {
    std::vector<NixSpan> occurrences;
    for (const auto& name : names)
        for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1))
            occurrences.push_back(NixSpan{at, at + name.size()});
    std::sort(occurrences.begin(), occurrences.end(),
              [](const NixSpan& a, const NixSpan& b) { return a.start < b.start; });
    std::vector<NixSpan> references;
    for (auto [start, end] : occurrences) {
        if ((end < text.size() && is_name_char(text[end])) || (start > 0 && is_name_char(text[start - 1]))) continue;
        while (start >= 2 && text[start - 1] == '.' && is_name_char(text[start - 2])) {
            // The reference before is the beginning of this one: it already
            // reaches back as far as the names go.
            if (!references.empty() && references.back().end == start - 1) {
                start = references.back().start;
                references.pop_back();
                break;
            }
            --start;
            while (start > 0 && is_name_char(text[start - 1])) --start;
        }
        references.push_back(NixSpan{start, end});
    }
    return references;
}

// Adds the placeholder references of `entry` to its quoted matches, those
// from `first` on, keeping them in order; a reference within a quoted
// match is part of that match.
void add_placeholders(std::string_view text, const SearchKey& key, const SearchReplace& entry,
                      std::vector<Found>& found, std::size_t first) {
    const std::size_t quoted_end = found.size();
    std::size_t quoted = first;
    for (const auto& reference : placeholder_references(text, entry.placeholders)) {
        while (quoted < quoted_end && found[quoted].end <= reference.start) ++quoted;
        if (quoted < quoted_end && found[quoted].start < reference.end) continue;
        found.push_back(Found{&key, &entry, reference.start, reference.end, true});
    }
    std::inplace_merge(found.begin() + static_cast<std::ptrdiff_t>(first),
                       found.begin() + static_cast<std::ptrdiff_t>(quoted_end), found.end(),
                       [](const Found& a, const Found& b) { return a.start < b.start; });
}

// A hash between double quotes keeps every quote where it was when it is
// replaced by the good hash between double quotes, so it stands anywhere.
bool replaceable_anywhere(std::string_view text, const Found& found) { return text[found.start] == '"'; }

// Whether a quoted hash can take the place of a hash between pairs of single
// quotes, given the place where the match starts: only where those quotes
// open a Nix string, or in a comment.
bool replaceable_at(Syntax syntax, NixPlace place) {
    return syntax == Syntax::nix && (place == NixPlace::code || place == NixPlace::comment);
}

// Whether the two single quotes that end a match in code end its string:
// followed by "$", "'" or "\", they are an escape within it (''$, ''', ''\).
bool ends_its_string(std::string_view text, const Found& found) {
    return found.end == text.size() || std::string_view("$'\\").find(text[found.end]) == std::string_view::npos;
}

void keep_replaceable(std::string_view text, Syntax syntax, std::vector<Found>& found) {
    std::vector<std::size_t> offsets;
    std::vector<std::size_t> references;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i].placeholder)
            references.push_back(i);
        else if (!replaceable_anywhere(text, found[i]))
            offsets.push_back(found[i].start);
    }
    if (offsets.empty() && references.empty()) return;
    std::vector<bool> keep(found.size(), true);
    if (!references.empty()) {
        std::stable_sort(references.begin(), references.end(),
                         [&](std::size_t a, std::size_t b) { return found[a].start < found[b].start; });
        std::vector<NixSpan> spans;
        for (const auto i : references) spans.push_back(NixSpan{found[i].start, found[i].end});
        const auto uses = nix_uses(text, spans);
        for (std::size_t k = 0; k < references.size(); ++k) keep[references[k]] = uses[k];
    }
    if (!offsets.empty()) {
        std::sort(offsets.begin(), offsets.end());
        offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
        const auto places = syntax == Syntax::nix ? nix_places(text, offsets) : std::vector<NixPlace>(offsets.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            if (found[i].placeholder || replaceable_anywhere(text, found[i])) continue;
            const auto index = std::lower_bound(offsets.begin(), offsets.end(), found[i].start) - offsets.begin();
            const NixPlace place = places[static_cast<std::size_t>(index)];
            keep[i] = replaceable_at(syntax, place) && (place == NixPlace::comment || ends_its_string(text, found[i]));
        }
    }
    std::vector<Found> kept;
    for (std::size_t i = 0; i < found.size(); ++i)
        if (keep[i]) kept.push_back(found[i]);
    found = std::move(kept);
}

}  // namespace

std::optional<std::vector<Match>> Scanner::find(const ListingEntry& entry, std::string_view text) const {
    if (!may_match(text)) return std::vector<Match>();
    try {
        return find(text, syntax_of(entry.full));
    } catch (const Error& e) {
        report_skipped(entry, e.alternate());
        return std::nullopt;
    }
}

std::vector<Match> Scanner::find(std::string_view text, Syntax syntax) const {
    if (!may_match(text)) return {};
    const SearchMap& map = map_;
    std::vector<Found> found;
    for (const auto& [key, entry] : map) {
        if (!entry_may_match(entry, text)) continue;
        const std::size_t first = found.size();
        entry.search.for_each_match(text, [&, key = &key, entry = &entry](std::size_t start, std::size_t end) {
            found.push_back(Found{key, entry, start, end});
        });
        // A placeholder can only be replaced in a Nix expression.
        if (syntax == Syntax::nix && !entry.placeholders.empty()) add_placeholders(text, key, entry, found, first);
    }
    keep_replaceable(text, syntax, found);
    if (found.empty()) return {};

    // Line starts, to turn offsets into a line and a column.
    std::vector<std::size_t> line_starts{0};
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
        line_starts.push_back(at + 1);

    std::vector<Match> matches;
    matches.reserve(found.size());
    for (const auto& f : found) {
        const auto line = static_cast<std::size_t>(
            std::upper_bound(line_starts.begin(), line_starts.end(), f.start) - line_starts.begin() - 1);
        matches.push_back(Match{f.key, f.entry, line, f.start - line_starts[line], f.end - line_starts[line]});
    }
    // By line, then map order (found is already in map order, then offset order).
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& a, const Match& b) { return a.line_index < b.line_index; });
    return matches;
}

std::optional<LinkTarget> link_target(const ListingEntry& entry) {
    std::error_code error;
    const auto root = std::filesystem::canonical(entry.root, error);
    const auto target = error ? std::filesystem::path() : std::filesystem::canonical(entry.full, error);
    // A link that leads nowhere holds nothing to fix.
    if (error) return error == std::errc::no_such_file_or_directory ? std::optional(LinkTarget{}) : std::nullopt;
    const auto relative = target.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    try {
        auto read = read_source(Tree(root), relative);
        if (auto* source = std::get_if<SourceFile>(&read))
            return LinkTarget{std::move(source->text), syntax_of(target)};
        if (std::get<Unreachable>(read) == Unreachable::gone) return LinkTarget{};
    } catch (const Error&) {
    }
    return std::nullopt;
}

bool link_needs_work(const std::optional<LinkTarget>& target, const Scanner& scanner) {
    if (!target) return true;
    try {
        return !scanner.find(target->text, target->syntax).empty();
    } catch (const Error&) {
        return true;
    }
}

}  // namespace vz::command::fix_hashes
