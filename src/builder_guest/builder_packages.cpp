/*
 * Turns the builder records into JSON text and back, and derives the builder's paths from the
 * state directory. Writing and reading are separate code, so a key renamed in one must be renamed
 * in the other.
 */
#include "builder_guest/builder_packages.hpp"

#include "json/record.hpp"
#include "util/debug.hpp"

#include <nlohmann/json.hpp>

namespace vz::command::builder {

std::string BuilderPackages::to_json_text() const {
    // ordered_json keeps insertion order, so the order of the assignments is the order in the
    // text.
    nlohmann::ordered_json out;
    out["initrd"] = initrd;
    out["kernel"] = kernel;
    // dump() writes compact text and throws if a string is not valid UTF-8.
    return out.dump();
}

std::string BuilderPackages::debug() const {
    return DebugStruct("BuilderPackages").field("initrd", initrd).field("kernel", kernel).finish();
}

std::string SetupNLBRequest::to_json_text() const {
    nlohmann::ordered_json out;
    out["system"] = system;
    return out.dump();
}

// Only joins paths; nothing is created or checked on disk.
std::filesystem::path builder_state_dir(const std::filesystem::path& state_dir) { return state_dir / "darwin-builder"; }

std::filesystem::path default_kernel_path(const std::filesystem::path& state_dir) {
    // For a state directory /s this gives /s/darwin-builder/kernel/Image.
    return builder_state_dir(state_dir) / "kernel/Image";
}

std::filesystem::path default_initrd_path(const std::filesystem::path& state_dir) {
    return builder_state_dir(state_dir) / "initrd/initrd";
}

}  // namespace vz::command::builder

namespace vz::json {

command::builder::BuilderPackages Read<command::builder::BuilderPackages>::read(Reader& in) {
    using Packages = command::builder::BuilderPackages;
    // Binds each key to its member at compile time; the keys match those written by
    // to_json_text().
    static constexpr auto shape = record<Packages>("BuilderPackages", field("initrd", &Packages::initrd),
                                                   field("kernel", &Packages::kernel));
    return shape.read(in);
}

command::builder::SetupNLBRequest Read<command::builder::SetupNLBRequest>::read(Reader& in) {
    using Request = command::builder::SetupNLBRequest;
    static constexpr auto shape = record<Request>("SetupNLBRequest", field("system", &Request::system));
    return shape.read(in);
}

}  // namespace vz::json
