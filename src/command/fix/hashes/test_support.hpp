#pragma once
// Events and search maps for the tests of `fix hashes`.

#include "command/fix/hashes/types.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vz::command::fix_hashes::test {

// Sets an environment variable for the life of the object (none: unsets it).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

inline void write(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The file's own status, not that of what a link leads to.
inline struct stat status_of(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// The names in a directory, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

inline shared::ResponseEvents mismatch_event(std::string drv, std::vector<std::string> bad, std::string good) {
    return shared::ResponseEvents{shared::HashMismatchResponseEventV1{std::move(drv), std::move(bad), std::move(good)}};
}

inline shared::ResponseEvents built_event(std::string drv) {
    return shared::ResponseEvents{shared::BuiltPathResponseEventV1{std::move(drv), {"out"}, std::nullopt, std::nullopt}};
}

// The four forms the daemon lists for one declared hash.
inline const std::vector<std::string> kBad = {
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
    "1b8m03r63zqhnjf7l5wnldhh7c134ap5vpj0850ymkq1iyzicy5s",
    "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=",
    "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=",
};
inline const std::string kGood = "sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
inline const std::string kOtherGood = "sha256-LCa0a2j/xo/5m0U8HTBBNBNCLXBkg7+g+YpeiGJm564=";
inline const std::string kDrv = "/nix/store/0123456789abcdfghijklmnpqrsvwxyz-hello-2.12.1.drv";
inline const std::string kOtherDrv = "/nix/store/zyxwvsrqpnmlkjihgfdcba9876543210-hello-src.drv";

// A search map with a pattern whose search of kEndlessSearch gives up, and
// finds "a" in double quotes elsewhere.
inline SearchMap map_with_an_endless_search() {
    SearchMap map;
    map.emplace(SearchKey{"a"}, SearchReplace{Regex("(?:a+)+b|\"a\"", "Failed to construct the pattern"),
                                              {Replacement{kDrv, "\"" + kGood + "\""}},
                                              {"a"},
                                              {}});
    return map;
}
inline const std::string kEndlessSearch = std::string(40, 'a') + " b\n";

}  // namespace vz::command::fix_hashes::test
