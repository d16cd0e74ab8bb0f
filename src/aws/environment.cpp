/*
 * Keeps a snapshot of environment variables and answers lookups from it, so later changes to the
 * process environment are not seen. is_true and expand_home read through get, and thus share its
 * rule that an empty value counts as unset.
 */
#include "aws/environment.hpp"

#include <algorithm>

#include "util/secret.hpp"

extern char** environ;

namespace vz::aws {

Environment::Environment(std::map<std::string, std::string, std::less<>> variables)
    : variables_(std::move(variables)) {}

Environment::~Environment() {
    for (auto& entry : variables_) wipe_buffer(entry.second);
}

Environment Environment::from_process() {
    std::map<std::string, std::string, std::less<>> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        // An entry without '=' is ignored. The split is at the first one, so "A=b=c" stores "b=c"
        // under "A"; emplace keeps the first of duplicate names.
        if (equals == std::string_view::npos) continue;
        variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return Environment(std::move(variables));
}

std::optional<std::string> Environment::get(std::string_view name) const {
    const auto found = variables_.find(name);
    if (found == variables_.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

bool Environment::is_true(std::string_view name) const {
    const auto value = get(name);
    return value && std::ranges::equal(*value, std::string_view("true"), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
           });
}

std::optional<std::filesystem::path> Environment::expand_home(std::string_view path) const {
    if (path != "~" && !path.starts_with("~/")) return std::filesystem::path(path);
    const auto home = get("HOME");
    if (!home) return std::nullopt;
    // "~/x" leaves "x" to append. For "~" the minimum is 1, which gives an empty rest, where
    // substr(2) would throw.
    return std::filesystem::path(*home) / path.substr(std::min<std::size_t>(path.size(), 2));
}

}  // namespace vz::aws
