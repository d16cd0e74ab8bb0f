/*
 * Merges the inherited environment with the requested changes and resolves the program name
 * against a PATH. The search reads the environment it is given, not the parent's own, so a changed
 * PATH takes effect.
 */
#include "process/environment.hpp"

#include "error/error.hpp"
#include "error/os_error.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

extern char** environ;

namespace vz::process::detail {

Environment build_environment(bool clear, const std::map<std::string, std::optional<std::string>>& changes) {
    Environment environment;
    if (!clear) {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            const auto equals = text.find('=');
            // Skips entries without a name, such as `=x`.
            if (equals == std::string_view::npos || equals == 0) continue;
            // Splits at the first '=' only: `A=b=c` gives A the value `b=c`. If a name occurs
            // twice, emplace keeps the first.
            environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
    }
    for (const auto& [name, value] : changes) {
        if (value)
            environment.insert_or_assign(name, *value);
        else
            environment.erase(name);
    }
    return environment;
}

std::string find_program(const std::filesystem::path& program, bool search, const Environment& environment) {
    const std::string& name = program.native();
    if (!search || name.find('/') != std::string::npos) return name;
    if (auto path = environment.find("PATH"); path != environment.end()) {
        std::string_view rest = path->second;
        for (;;) {
            const auto colon = rest.find(':');
            // Without a colon left, substr takes the whole rest. An empty piece, as at the start
            // of `:/bin`, means the current directory.
            const std::string_view directory = rest.substr(0, colon);
            const std::filesystem::path candidate =
                std::filesystem::path(directory.empty() ? std::string_view(".") : directory) / name;
            std::error_code ignored;
            // Directories can pass the X_OK check too, hence the test for a regular file.
            if (std::filesystem::is_regular_file(candidate, ignored) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate.native();
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    throw_os_error(ENOENT, fmt::format("`{}` was not found on PATH", name));
}

}  // namespace vz::process::detail
