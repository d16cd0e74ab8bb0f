/*
 * Turns the text of the mount table into mount points and sources. Lines are cut at spaces first
 * and the two wanted fields unescaped afterwards, since an escaped space must not split a field.
 */
#include "platform/volumes/mountinfo.hpp"

namespace vz::platform {
namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Runs of spaces give no empty fields. The views point into the text of `line` and are valid only
// as long as it is.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        if (end > pos) fields.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    return fields;
}

}  // namespace

std::string unescape_mount_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // "\040" gives 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits after
        // it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
            is_octal(field[i + 3])) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    std::vector<MountEntry> entries;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        auto fields = split_fields(text.substr(pos, end - pos));
        pos = end + 1;
        if (fields.size() < 5) continue;
        // The number of optional fields varies, so the source is found from the lone "-": with one
        // optional field that is at index 7 and the source at 9.
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        MountEntry entry{unescape_mount_field(fields[4]), {}};
        // A line that ends before the source still gives an entry, with the source empty.
        if (separator + 2 < fields.size()) entry.source = unescape_mount_field(fields[separator + 2]);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace vz::platform
