/*
 * Writes, reads and judges the note that a rewrite in place leaves in an extended attribute of the
 * file, so that a later run can tell a complete text from a half-written one. Mark::of takes size
 * and digest of both texts, format_mark turns them into lines, and put_mark stores and flushes
 * those. On the way back read_mark passes the value to parse_mark, and FileMark::judge holds the
 * file's present text against the result. remove_mark ends the cycle; left_torn words the message
 * for a file that matches nothing.
 */
#include "command/fix/hashes/mark.hpp"

#include "error/os_error.hpp"
#include "logging/target.hpp"
#include "platform/file_calls.hpp"
#include "util/digest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

namespace vz::command::fix_hashes {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::fix::hashes::mark"};
const std::string kMarkAttribute = "veltrane-zivi.fix-hashes";
// Carries the format's number: parse_mark refuses a value with another first line, and judge then
// calls the file torn.
constexpr std::string_view kMarkFirstLine = "veltrane-zivi fix hashes mark 1\n";
// A record's path of at most PATH_MAX bytes and the rest of the mark.
constexpr std::size_t kMarkLimit = 8192;
// Hex digits of a SHA-256 digest, two for each of its 32 bytes.
constexpr std::size_t kMarkDigest = 64;

// Takes `expected` from the front of `text`.
bool take_literal(std::string_view& text, std::string_view expected) {
    if (!text.starts_with(expected)) return false;
    text.remove_prefix(expected.size());
    return true;
}

bool take_number(std::string_view& text, std::size_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

bool take_text(std::string_view& text, std::size_t count, std::string_view& out) {
    // Checked first because substr would quietly shorten a count that reaches past the end.
    if (text.size() < count) return false;
    out = text.substr(0, count);
    text.remove_prefix(count);
    return true;
}

}  // namespace

Mark Mark::of(std::filesystem::path record, std::string_view old_text, std::string_view new_text) {
    return Mark{std::move(record), old_text.size(), sha256_hex(old_text), new_text.size(), sha256_hex(new_text)};
}

bool Mark::whole(std::string_view text) const {
    if (text.size() != old_size && text.size() != new_size) return false;
    const auto digest = sha256_hex(text);
    return (text.size() == old_size && digest == old_digest) || (text.size() == new_size && digest == new_digest);
}

bool Mark::padded(std::string_view text) const {
    // Blanks remain only when the new text is shorter. With 9 old and 4 new bytes, the text must
    // have 9, of which the last 5 are spaces and the first 4 hash to the new digest.
    if (new_size >= old_size || text.size() != old_size) return false;
    const auto blanks = text.substr(new_size);
    return std::all_of(blanks.begin(), blanks.end(), [](char c) { return c == ' '; }) &&
           sha256_hex(text.substr(0, new_size)) == new_digest;
}

Marked FileMark::judge(std::string_view text) const {
    if (state != State::present) return Marked::unmarked;
    if (!mark) return Marked::torn;
    // Asked before padded, since an old text may itself be the new one plus spaces: going from "a
    // " to "a", an untouched file fits both and counts as whole.
    if (mark->whole(text)) return Marked::whole;
    return mark->padded(text) ? Marked::padded : Marked::torn;
}

// The path follows its length in bytes, as in "record 6 /r/1-2", so a space or line break inside
// it cannot be taken for the end of the field.
std::string format_mark(const Mark& mark) {
    return fmt::format("{}record {} {}\nold {} {}\nnew {} {}\n", kMarkFirstLine, mark.record.native().size(),
                       mark.record.native(), mark.old_size, mark.old_digest, mark.new_size, mark.new_digest);
}

std::optional<Mark> parse_mark(std::string_view text) {
    Mark mark;
    std::size_t length = 0;
    std::string_view record;
    std::string_view old_digest;
    std::string_view new_digest;
    // The chain reads the fields in the order format_mark writes them, each call cutting its piece
    // off `text`. The first mismatch, or anything after the last line break, rejects the whole
    // value. Digests are not checked for hex digits: a garbled one just matches no text.
    if (!take_literal(text, kMarkFirstLine) || !take_literal(text, "record ") || !take_number(text, length) ||
        !take_literal(text, " ") || !take_text(text, length, record) || !take_literal(text, "\nold ") ||
        !take_number(text, mark.old_size) || !take_literal(text, " ") || !take_text(text, kMarkDigest, old_digest) ||
        !take_literal(text, "\nnew ") || !take_number(text, mark.new_size) || !take_literal(text, " ") ||
        !take_text(text, kMarkDigest, new_digest) || !take_literal(text, "\n") || !text.empty())
        return std::nullopt;
    mark.record = std::filesystem::path(record);
    mark.old_digest = old_digest;
    mark.new_digest = new_digest;
    return mark;
}

FileMark read_mark(int fd, const std::filesystem::path& name) {
    std::string value;
    switch (const int error = platform::get_attribute(fd, kMarkAttribute, kMarkLimit, value)) {
        case 0:
            return FileMark{FileMark::State::present, parse_mark(value)};
        case ENODATA:
            return FileMark{};
        case EOPNOTSUPP:
            return FileMark{FileMark::State::unsupported, std::nullopt};
        // The attribute exists but does not fit kMarkLimit. Present without a mark makes judge
        // answer torn, not unmarked.
        case ERANGE:
            return FileMark{FileMark::State::present, std::nullopt};
        default:
            throw_os_error(error, fmt::format("failed to read the extended attributes of {}", name.string()));
    }
}

bool put_mark(int fd, const Mark& mark, const std::filesystem::path& name) {
    switch (const int error = platform::set_attribute(fd, kMarkAttribute, format_mark(mark))) {
        case 0:
            break;
        case EOPNOTSUPP:
            return false;
        // Attributes kept read-only (bindfs --xattr-ro), or no room left
        // for them where the file's data still has room (a full attribute
        // block of ext2/3/4, a quota).
        case EACCES:
        case EPERM:
        case ENOSPC:
        case EDQUOT:
        case E2BIG:
        case ERANGE:
            kLog.debug({log::field("file", name.string()), log::field("e", std::system_category().message(error))},
                      "The file cannot be marked as being rewritten; it is rewritten without the mark");
            return false;
        default:
            throw_os_error(error, fmt::format("failed to mark {} as being rewritten", name.string()));
    }
    // The mark has to reach the disk before the file's data changes; otherwise a crash could leave
    // a half-written file with nothing to tell of it.
    if (::fsync(fd) != 0) throw_os_error(errno, fmt::format("failed to flush {}", name.string()));
    return true;
}

void remove_mark(int fd, const std::filesystem::path& name) {
    const int error = platform::remove_attribute(fd, kMarkAttribute);
    // Having no mark to remove counts as success, so this may follow a put_mark that returned
    // false.
    if (error != 0 && error != ENODATA && error != EOPNOTSUPP)
        throw_os_error(error, fmt::format("failed to take the mark of a rewrite off {}", name.string()));
}

// Only ENOENT counts as a lost record. After any other lstat failure, such as a directory this
// user may not search, the message still names the path, because the old text may be there.
std::string left_torn(const std::filesystem::path& record, const std::filesystem::path& file) {
    std::string where;
    struct stat kept {};
    if (record.empty())
        where = "it carries the mark of a rewrite that did not finish, which cannot be read";
    else if (::lstat(record.c_str(), &kept) != 0 && errno == ENOENT)
        where = "a run that rewrote it did not finish, and no record of its old text is left (it was to be in " +
                record.string() + ")";
    else
        where = "a run that rewrote it did not finish, and this run keeps no record of it; its old text is in " +
                record.string();
    // Quoted for the shell: a ' ends the quote, is escaped and opens it again.
    std::string quoted = "'";
    for (const char c : file.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    return fmt::format("{}. The mark is the file's extended attribute {}: once the file holds the text it should, "
                       "`{}` lets runs fix it again",
                       where, platform::attribute_name(kMarkAttribute),
                       platform::attribute_removal(kMarkAttribute, quoted));
}

}  // namespace vz::command::fix_hashes
