#pragma once
// Writing a whole buffer into a file at an offset, and comparing a file with
// a text.

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace vz::command::fix_hashes {

// Writes all of `text` at `offset` of the file open as `fd`, counting the
// bytes written so far in `written` (also when it fails). `name` names the
// file in the error. Throws vz::Error.
void write_at(int fd, std::string_view text, off_t offset, std::string_view name, std::size_t& written);

// Whether the file open as `fd` holds exactly `text`, read from its first
// byte. `name` names the file in the error. Throws vz::Error.
bool holds(int fd, std::string_view text, std::string_view name);

}  // namespace vz::command::fix_hashes
