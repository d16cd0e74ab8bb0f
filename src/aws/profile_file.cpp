/*
 * Finds one named profile in the two shared AWS files and merges what they say about it.
 * load_profile asks file_path for each location; profile_from_file then reads the file, has
 * parse_profile_file turn the whole text into a map of profiles, and takes out the one asked for.
 * The parser goes line by line and remembers the current section and the last property, which
 * decide how an indented line is read. An absent file yields nothing, while one that cannot be
 * read or parsed raises an error with its path.
 */
#include "aws/profile_file.hpp"

#include <system_error>

#include <fmt/format.h>

#include "error/error.hpp"
#include "util/debug.hpp"
#include "util/regular_file.hpp"
#include "util/secret.hpp"

namespace vz::aws {
namespace {

// The carriage return is here so that files with CRLF line ends parse alike: "region =
// eu-west-1\r" gives "eu-west-1".
constexpr std::string_view blanks = " \t\r";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(blanks);
    // For all-blank text first is npos, and substr(npos) below would throw std::out_of_range.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The profile a section header names, or none for a section to skip.
std::optional<std::string> section_profile(std::string_view header, ProfileFileKind kind) {
    if (kind == ProfileFileKind::Credentials) return std::string(header);
    if (header == "default") return std::string(header);
    // "profile" is 7 characters long, so the size test makes header[7] valid to read. "[profile
    // work]" gives "work"; "[profiles]" and a bare "[profile]" are skipped.
    if (header.starts_with("profile") && header.size() > 7 &&
        (header[7] == ' ' || header[7] == '\t'))
        return std::string(trim(header.substr(7)));
    return std::nullopt;
}

// A profile file holds a few sections of settings.
constexpr std::size_t kProfileFileLimit = 1024 * 1024;

std::optional<std::string> read_if_present(const std::filesystem::path& path) {
    try {
        return read_regular_file(path, kProfileFileLimit, Links::follow);
    } catch (const Error& e) {
        // Just a missing file, or a path that runs through something that is not a directory,
        // counts as absent; a denied permission, for example, becomes an error.
        const auto* failure = e.find<std::system_error>();
        if (failure && (failure->code() == std::errc::no_such_file_or_directory ||
                        failure->code() == std::errc::not_a_directory))
            return std::nullopt;
        throw Error(fmt::format("cannot read {}: {}", debug(path), e.display()));
    }
}

std::optional<Profile> profile_from_file(const std::optional<std::filesystem::path>& path,
                                         ProfileFileKind kind, std::string_view name) {
    if (!path) return std::nullopt;
    auto text = read_if_present(*path);
    if (!text) return std::nullopt;
    Profiles profiles = with_context(fmt::format("invalid AWS profile file {}", debug(*path)),
                                     [&] { return parse_profile_file(*text, kind); });
    // The raw text can hold secret keys. It can be wiped once parsed, since the profiles own
    // copies of their strings.
    wipe_buffer(*text);
    const auto found = profiles.find(name);
    if (found == profiles.end()) return std::nullopt;
    return std::move(found->second);
}

std::optional<std::filesystem::path> file_path(const Environment& environment,
                                               std::string_view variable,
                                               std::string_view fallback) {
    const auto configured = environment.get(variable);
    return environment.expand_home(configured ? std::string_view(*configured) : fallback);
}

}  // namespace

Profiles parse_profile_file(std::string_view text, ProfileFileKind kind) {
    Profiles profiles;
    bool in_section = false;
    Profile* section = nullptr;  // null inside a skipped section
    // section and last_value point into std::map nodes, which stay in place when more entries are
    // inserted.
    std::string* last_value = nullptr;
    std::size_t line_number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++line_number;
        const std::string_view line = trim(raw);
        // Tested before the indentation, so an indented "# note" is a comment, and the property
        // above it can still be continued on the next line.
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        auto fail = [&](std::string_view what) {
            return Error(fmt::format("line {}: {}", line_number, what));
        };
        // Looks at raw, because trim has removed the indentation from line.
        if (raw.front() == ' ' || raw.front() == '\t') {
            if (last_value != nullptr) {
                *last_value += "\n" + std::string(line);
                continue;
            }
            if (in_section && section == nullptr) continue;
            throw fail("continuation line without a property above it");
        }
        if (line.front() == '[') {
            const auto close = line.find(']');
            if (close == std::string_view::npos) throw fail("section header without \"]\"");
            const std::string_view rest = trim(line.substr(close + 1));
            if (!rest.empty() && rest.front() != '#' && rest.front() != ';')
                throw fail("text after the section header");
            const std::string_view header = trim(line.substr(1, close - 1));
            if (header.empty()) throw fail("empty section name");
            const auto name = section_profile(header, kind);
            in_section = true;
            // operator[] returns the existing entry for a repeated name, which merges the
            // sections, and it creates an entry even for a section without properties.
            section = name ? &profiles[*name] : nullptr;
            last_value = nullptr;
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) throw fail("expected \"name = value\"");
        if (!in_section) throw fail("property outside of a section");
        const std::string_view key = trim(line.substr(0, equals));
        if (key.empty()) throw fail("property without a name");
        // Lines in a skipped section are checked before they are dropped here, so an unindented
        // line without "=" is an error there too.
        if (section == nullptr) continue;
        std::string& value = (*section)[std::string(key)];
        value = std::string(trim(line.substr(equals + 1)));
        last_value = &value;
    }
    return profiles;
}

std::string selected_profile_name(const Environment& environment) {
    return environment.get("AWS_PROFILE").value_or("default");
}

std::optional<Profile> load_profile(const Environment& environment, std::string_view name) {
    auto config = profile_from_file(file_path(environment, "AWS_CONFIG_FILE", "~/.aws/config"),
                                    ProfileFileKind::Config, name);
    auto credentials =
        profile_from_file(file_path(environment, "AWS_SHARED_CREDENTIALS_FILE", "~/.aws/credentials"),
                          ProfileFileKind::Credentials, name);
    if (!config) return credentials;
    // Merges property by property: a region from the config file survives beside keys from the
    // credentials file. An empty value in the credentials file overwrites as well.
    if (credentials)
        for (auto& [key, value] : *credentials) (*config)[key] = std::move(value);
    return config;
}

}  // namespace vz::aws
