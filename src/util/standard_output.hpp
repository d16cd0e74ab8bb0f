#pragma once
// What a command prints as its result goes to standard output through here,
// so that output that cannot be written ends the command with an error
// instead of being lost while the command reports success. A reader that
// has gone (`… | head` having read what it wanted) is no error: the command
// then ends quietly, as by the broken pipe's signal.

#include <string_view>

namespace vz {

// Writes `text` to standard output and flushes it; throws vz::Error naming
// the system's reason when either fails (a full disk, a closed pipe).
void write_standard_output(std::string_view text);

// Flushes standard output at the end of the process; the message of the
// failure when it fails now or any earlier write to it failed, else empty.
std::string_view finish_standard_output() noexcept;

// Whether a write or the final flush found standard output's reader gone.
bool standard_output_reader_gone() noexcept;

// Ends the process as the broken pipe's signal ends a command-line tool:
// without a word, with the status a shell reads as that signal's.
[[noreturn]] void end_as_reader_gone() noexcept;

}  // namespace vz
