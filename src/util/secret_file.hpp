#pragma once
// Reading a whole secret file (a token, a netrc) straight into the zeroing
// holder.

#include <cstddef>
#include <filesystem>

#include "util/regular_file.hpp"
#include "util/secret.hpp"

namespace vz {

// The whole regular file at `path`, at most `max_bytes`, which must be UTF-8
// text; every buffer its bytes pass through is wiped. Failures are those of
// read_regular_file; text that is not UTF-8 throws "stream did not contain
// valid UTF-8".
SecretString read_secret_file(const std::filesystem::path& path, std::size_t max_bytes, Links links);
// The same for a file a user names on the command line, which may be a pipe
// (read_regular_file_or_pipe).
SecretString read_secret_file_or_pipe(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace vz
