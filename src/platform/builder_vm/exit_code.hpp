#pragma once
// The build's exit code as the guest leaves it in ".exitcode".

#include <filesystem>
#include <string>
#include <vector>

namespace vz::platform::builder_vm {

struct GuestExit {
    int status = 255;                 // what the builder exits with
    std::vector<std::string> lines;   // printed before exiting (failures only)
};

// Decimal text with surrounding white space gives that status when it is
// 0 to 255; anything else (or an unreadable file) prints why and gives 255,
// so a failed build can never pass for a success by truncation.
GuestExit read_exit_code(const std::filesystem::path& build_root);

}  // namespace vz::platform::builder_vm
