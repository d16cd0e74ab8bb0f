#pragma once
// What a command prints as its result goes to standard output through here,
// so that output that cannot be written ends the command with an error
// instead of being lost while the command reports success.

#include <string_view>

namespace vz {

// Writes `text` to standard output and flushes it; throws vz::Error naming
// the system's reason when either fails (a full disk, a closed pipe).
void write_standard_output(std::string_view text);

// Flushes standard output at the end of the process; the message of the
// failure when it fails now or any earlier write to it failed, else empty.
std::string_view finish_standard_output() noexcept;

}  // namespace vz
