#include "command/fix/hashes/scan.hpp"

#include "command/fix/hashes/fixers/fixer.hpp"
#include "command/fix/hashes/nix_syntax.hpp"
#include "error/error.hpp"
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

[[noreturn]] void fail(const std::filesystem::path& path, int error) {
    throw Error(std::error_code(error, std::generic_category()).message())
        .context(fmt::format("Failed to read {}", path.string()));
}

bool contains(std::string_view text, std::string_view needle) {
    return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

bool entry_may_match(const SearchReplace& entry, std::string_view text) {
    return std::any_of(entry.needles.begin(), entry.needles.end(),
                       [&](const std::string& needle) { return contains(text, needle); });
}

}  // namespace

std::variant<SourceFile, Unreachable> read_source(const Tree& tree, const std::filesystem::path& relative) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    auto opened = tree.open(relative, O_RDONLY | O_NONBLOCK);
    if (auto* unreachable = std::get_if<Unreachable>(&opened)) return *unreachable;
    SourceFile file;
    file.fd = std::move(std::get<UniqueFd>(opened));
    if (::fstat(file.fd.get(), &file.status) != 0) fail(tree.root() / relative, errno);
    if (!S_ISREG(file.status.st_mode)) return Unreachable::gone;
    file.text.resize(static_cast<std::size_t>(file.status.st_size));
    std::size_t filled = 0;
    for (;;) {
        if (filled == file.text.size()) file.text.resize(filled + 4096 + filled / 2);
        ssize_t n = ::read(file.fd.get(), file.text.data() + filled, file.text.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(tree.root() / relative, errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    file.text.resize(filled);
    if (!is_valid_utf8(file.text))
        throw Error("stream did not contain valid UTF-8")
            .context(fmt::format("Failed to read {}", (tree.root() / relative).string()));
    return file;
}

std::optional<SourceFile> ProjectReader::read(const ListingEntry& entry) {
    if (!tree_ || tree_->root().native() != entry.root.native()) tree_.emplace(entry.root);
    auto source = read_source(*tree_, entry.relative());
    if (auto* file = std::get_if<SourceFile>(&source)) return std::move(*file);
    if (std::get<Unreachable>(source) == Unreachable::through_link)
        report_skipped(entry, "its path goes through a symbolic link");
    return std::nullopt;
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
};

// A hash between double quotes keeps every quote where it was when it is
// replaced by the good hash between double quotes, so it stands anywhere.
bool replaceable_anywhere(std::string_view text, const Found& found) { return text[found.start] == '"'; }

// Whether a quoted hash can take the place of a match that is not a hash
// between double quotes, given the place where the match starts.
bool replaceable_at(std::string_view text, const Found& found, Syntax syntax, NixPlace place) {
    if (syntax != Syntax::nix) return false;
    if (text.substr(found.start).starts_with("''")) return place == NixPlace::code || place == NixPlace::comment;
    return place == NixPlace::code;
}

void keep_replaceable(std::string_view text, Syntax syntax, std::vector<Found>& found) {
    std::vector<std::size_t> offsets;
    for (const auto& f : found)
        if (!replaceable_anywhere(text, f)) offsets.push_back(f.start);
    if (offsets.empty()) return;
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    const auto places = syntax == Syntax::nix ? nix_places(text, offsets) : std::vector<NixPlace>(offsets.size());
    std::erase_if(found, [&](const Found& f) {
        if (replaceable_anywhere(text, f)) return false;
        const auto index = std::lower_bound(offsets.begin(), offsets.end(), f.start) - offsets.begin();
        return !replaceable_at(text, f, syntax, places[static_cast<std::size_t>(index)]);
    });
}

}  // namespace

std::vector<Match> Scanner::find(const ListingEntry& entry, std::string_view text) const {
    if (!may_match(text)) return {};
    try {
        return find(text, syntax_of(entry.full));
    } catch (const Error& e) {
        report_skipped(entry, e.alternate());
        return {};
    }
}

std::vector<Match> Scanner::find(std::string_view text, Syntax syntax) const {
    if (!may_match(text)) return {};
    const SearchMap& map = map_;
    std::vector<Found> found;
    for (const auto& [key, entry] : map) {
        if (!entry_may_match(entry, text)) continue;
        entry.search.for_each_match(text, [&, key = &key, entry = &entry](std::size_t start, std::size_t end) {
            found.push_back(Found{key, entry, start, end});
        });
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

}  // namespace vz::command::fix_hashes
