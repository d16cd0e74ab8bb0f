#pragma once
// AWS's shared configuration files: the config file (AWS_CONFIG_FILE or
// ~/.aws/config, sections "[default]" and "[profile name]") and the
// credentials file (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials,
// sections "[name]"). The selected profile (AWS_PROFILE, else "default") is
// the union of its sections in both files, the credentials file winning.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "aws/environment.hpp"

namespace vz::aws {

using Profile = std::map<std::string, std::string, std::less<>>;
using Profiles = std::map<std::string, Profile, std::less<>>;

enum class ProfileFileKind { Config, Credentials };

// Parses one file. Lines starting with "#" or ";" are comments; a line that
// starts with white space continues the property above it (its value gains a
// line feed and the line). In a config file, sections other than "default",
// "profile default" and "profile <name>" are skipped. Repeated sections merge,
// the later property winning. Throws vz::Error naming the line of a malformed
// one.
Profiles parse_profile_file(std::string_view text, ProfileFileKind kind);

// "AWS_PROFILE", else "default".
std::string selected_profile_name(const Environment& environment);

// The profile `name` from both files; none when neither defines it. Missing
// files count as empty. Throws vz::Error (naming the file) when a file cannot
// be read or parsed.
std::optional<Profile> load_profile(const Environment& environment, std::string_view name);

}  // namespace vz::aws
