#pragma once
// Reading what a bug report carries: standard input for the body and the
// attached files, each whole into memory.

#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>

namespace vz::command::bug {

// Attachments larger than this are left out of the report with an error entry.
inline constexpr std::size_t kMaxAttachmentSize = 16 * 1024 * 1024;

// Why an attachment is left out: in the debug form the report records
// (`Os { code: 2, kind: NotFound, message: "No such file or directory" }`),
// and in words for the user ("it could not be opened: No such file or
// directory").
struct Skipped {
    std::string debug;
    std::string words;
};

// The whole contents of the file, or why it was left out: it could not be
// opened, is not a regular file (a FIFO or device would block or never end),
// or is larger than `limit`. A file that opens but cannot be read (a
// directory) throws vz::Error with the read error.
std::variant<std::string, Skipped> read_attachment(const std::filesystem::path& path, std::size_t limit);

// Everything on the descriptor up to its end; throws vz::Error on a read error.
std::string read_to_end(int fd);

}  // namespace vz::command::bug
