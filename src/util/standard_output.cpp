#include "util/standard_output.hpp"

#include "error/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vz {

void write_standard_output(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        throw Error(fmt::format("failed to write to standard output: {}", std::strerror(errno)));
}

std::string_view finish_standard_output() noexcept {
    if (std::fflush(stdout) != 0) return std::strerror(errno);
    if (std::ferror(stdout) != 0) return "an earlier write failed";
    return {};
}

}  // namespace vz
