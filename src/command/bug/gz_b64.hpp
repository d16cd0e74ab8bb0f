#pragma once
// The attachment encoding of bug reports: one gzip member (deflate at the
// highest level, no name, no comment) written as standard padded base64.

#include <string>
#include <string_view>

namespace vz::command::bug {

// Throws vz::Error when compression fails.
std::string gz_b64(std::string_view bytes);

}  // namespace vz::command::bug
