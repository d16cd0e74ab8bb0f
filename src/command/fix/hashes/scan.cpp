#include "command/fix/hashes/scan.hpp"

#include "error/error.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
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

std::optional<SourceFile> read_source(const std::filesystem::path& path) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
        fail(path, errno);
    }
    SourceFile file;
    if (::fstat(fd.get(), &file.status) != 0) fail(path, errno);
    if (!S_ISREG(file.status.st_mode)) return std::nullopt;
    file.text.resize(static_cast<std::size_t>(file.status.st_size));
    std::size_t filled = 0;
    for (;;) {
        if (filled == file.text.size()) file.text.resize(filled + 4096 + filled / 2);
        ssize_t n = ::read(fd.get(), file.text.data() + filled, file.text.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(path, errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    file.text.resize(filled);
    if (!is_valid_utf8(file.text))
        throw Error("stream did not contain valid UTF-8").context(fmt::format("Failed to read {}", path.string()));
    return file;
}

bool unchanged_on_disk(const std::filesystem::path& path, const struct stat& before) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0) return false;
    return now.st_ino == before.st_ino && now.st_dev == before.st_dev && now.st_size == before.st_size &&
           now.st_mtim.tv_sec == before.st_mtim.tv_sec && now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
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

std::vector<Match> Scanner::find(std::string_view text) const {
    if (!may_match(text)) return {};
    const SearchMap& map = map_;
    struct Found {
        const SearchKey* key;
        const SearchReplace* entry;
        std::size_t start;
        std::size_t end;
    };
    std::vector<Found> found;
    for (const auto& [key, entry] : map) {
        if (!entry_may_match(entry, text)) continue;
        entry.search.for_each_match(text, [&, key = &key, entry = &entry](std::size_t start, std::size_t end) {
            found.push_back(Found{key, entry, start, end});
        });
    }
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
