#include "platform/builder_vm/exit_code.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vz::platform::builder_vm {
namespace {

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

GuestExit read_exit_code(const std::filesystem::path& build_root) {
    const std::filesystem::path path = build_root / ".exitcode";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in) {
        return GuestExit{255, {fmt::format("Reading exit code from {} failed: {}", path.string(),
                                           std::strerror(errno))}};
    }
    const std::string content = text.str();
    const std::string_view rest = trimmed(content);
    std::int32_t code = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    if (rest.empty() || error != std::errc() || end != rest.data() + rest.size()) {
        return GuestExit{255, {fmt::format("Reading exit code from {} failed: contents were not a valid Int32\n"
                                           "Contents: {}", path.string(), rest)}};
    }
    if (code < 0 || code > 255) {
        return GuestExit{255, {fmt::format("Reading exit code from {} failed: contents were not an exit status "
                                           "from 0 to 255\nContents: {}", path.string(), rest)}};
    }
    return GuestExit{code, {}};
}

}  // namespace vz::platform::builder_vm
