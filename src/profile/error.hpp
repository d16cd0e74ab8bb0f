#pragma once
// Every failure of the profile machinery: one value per failure, thrown as the
// typed cause of a vz::Error report (whose message is the display text).

#include "process/child.hpp"

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace vz::profile {

// "Output { status: ExitStatus(…), stdout: "…", stderr: "…" }": each stream
// quoted when it is UTF-8, a list of byte values otherwise.
std::string debug_output(const process::Output& output);

class Error : public std::exception {
public:
    enum class Kind {
        NoRootHome,
        EnumeratingStorePathContent,
        PathConflict,
        CreateTempDir,
        StartNixCommand,
        NixCommand,
        AddPackage,
        Deserialization,
        CacheFetch,
    };

    static Error no_root_home();
    static Error enumerating_store_path_content(std::string io_error);
    static Error path_conflict(std::filesystem::path package, std::vector<std::filesystem::path> paths);
    static Error create_temp_dir(std::string io_error);
    static Error start_nix_command(std::string label, std::string io_error);
    static Error nix_command(std::string label, const process::Output& output);
    static Error add_package(std::filesystem::path package, const process::Output& output);
    static Error deserialization(std::string json_error);
    static Error cache_fetch(std::filesystem::path path);

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return text_.c_str(); }
    // The variant name followed by its payload: "CacheFetch(\"/nix/store/…\")".
    std::string debug() const { return debug_; }

private:
    Error(Kind kind, std::string text, std::string debug)
        : kind_(kind), text_(std::move(text)), debug_(std::move(debug)) {}
    Kind kind_;
    std::string text_;
    std::string debug_;
};

// Throws `error` as a vz::Error report caused by it; the report's message is
// its display text.
[[noreturn]] void fail(Error error);

}  // namespace vz::profile
