#pragma once
// Reading a whole secret file (a token, a netrc) straight into the zeroing
// holder.

#include <cstddef>
#include <filesystem>

#include "util/secret.hpp"

namespace vz {

// The whole file at `path`, which must be UTF-8 text; every buffer its bytes
// pass through is wiped. A failed open or read throws a vz::Error whose cause is
// the std::system_error with errno (its text does not name the path); text that
// is not UTF-8 throws "stream did not contain valid UTF-8".
SecretString read_secret_file(const std::filesystem::path& path);
// The same, refusing a file of more than `max_bytes` with "the file is larger
// than <max_bytes> bytes" (nothing more is read).
SecretString read_secret_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace vz
