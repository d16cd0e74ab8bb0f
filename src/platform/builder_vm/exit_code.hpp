#pragma once
// The build's exit code as the guest leaves it in ".exitcode".

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace vz::platform::builder_vm {

// More than an Int32 with white space around it ever needs.
inline constexpr std::size_t kMaxExitCodeBytes = 64;

struct GuestExit {
    int status = 255;                 // what the builder exits with
    std::vector<std::string> lines;   // printed before exiting (failures only)
};

// The build directory is shared read-write with the guest, so ".exitcode" is
// read beneath it without following a link, and only as a regular file of at
// most kMaxExitCodeBytes; anything else cannot be read. Decimal text with
// surrounding white space gives that status when it is 0 to 255; anything
// else prints why (with the text, escaped unless it is printable ASCII) and
// gives 255, so a failed build can never pass for a success by truncation.
GuestExit read_exit_code(const std::filesystem::path& build_root);

}  // namespace vz::platform::builder_vm
