#pragma once
// The environment variables the AWS region and credentials chains read. Tests
// build one from a map; the program takes a snapshot of its own environment.
// Values are wiped when the snapshot is released (they include secret keys).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vz::aws {

class Environment {
public:
    Environment() = default;
    explicit Environment(std::map<std::string, std::string, std::less<>> variables);
    Environment(const Environment&) = default;
    Environment& operator=(const Environment&) = default;
    Environment(Environment&&) = default;
    Environment& operator=(Environment&&) = default;
    ~Environment();

    static Environment from_process();

    // The value of `name` when it is set and not empty.
    std::optional<std::string> get(std::string_view name) const;
    // True when `name` is set to "true" in any case.
    bool is_true(std::string_view name) const;
    // `path` with a leading "~/" replaced by $HOME; none when it needs $HOME
    // and HOME is not set.
    std::optional<std::filesystem::path> expand_home(std::string_view path) const;

private:
    std::map<std::string, std::string, std::less<>> variables_;
};

}  // namespace vz::aws
