#pragma once
// The records the builder command shares with the daemon: the set-up request
// and the guest kernel and initrd it answers with; and where the builder's
// state lives.

#include "json/read.hpp"

#include <filesystem>
#include <string>

namespace vz::command::builder {

// The locations of a guest kernel and initrd.
struct BuilderPackages {
    std::string initrd;
    std::string kernel;

    // {"initrd":…,"kernel":…}
    std::string to_json_text() const;
    // BuilderPackages { initrd: "…", kernel: "…" }
    std::string debug() const;
    friend bool operator==(const BuilderPackages&, const BuilderPackages&) = default;
};

// The body of POST /admin/experimental/nlb/setup.
struct SetupNLBRequest {
    std::string system;
    std::string to_json_text() const;
};

inline constexpr std::string_view kSetupRoute = "/admin/experimental/nlb/setup";

// "<state dir>/darwin-builder" and the two files in it.
std::filesystem::path builder_state_dir(const std::filesystem::path& state_dir);
std::filesystem::path default_kernel_path(const std::filesystem::path& state_dir);
std::filesystem::path default_initrd_path(const std::filesystem::path& state_dir);

}  // namespace vz::command::builder

namespace vz::json {
template <>
struct Read<command::builder::BuilderPackages> {
    static command::builder::BuilderPackages read(Reader& in);
};
template <>
struct Read<command::builder::SetupNLBRequest> {
    static command::builder::SetupNLBRequest read(Reader& in);
};
}  // namespace vz::json
