/*
 * Reads the extended attributes of one open file and gives another exactly the same set. Both
 * directions start from `names_of`, and the reads go through `read_into`, which leaves the cause
 * of a failure in `errno` for its caller. Code put between a failing call and the test of `errno`
 * must not change it. `give_attributes` removes the surplus names before it sets the wanted
 * values.
 */
#include "command/fix/hashes/attributes.hpp"

#include "error/error.hpp"

#include <sys/xattr.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

namespace vz::command::fix_hashes {
namespace {

[[noreturn]] void fail(int error, std::string message) {
    throw Error(std::error_code(error, std::generic_category()).message()).context(std::move(message));
}

bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// Fills `buffer` with what `get` (a call in the manner of flistxattr or
// fgetxattr) answers, growing it while the answer changes under it. The
// system bounds both answers (64 KiB each).
template <typename Get>
bool read_into(std::string& buffer, Get get) {
    for (;;) {
        // A size of 0 asks for the length alone and writes nothing.
        const auto size = get(nullptr, 0);
        if (size < 0) return false;
        buffer.resize(static_cast<std::size_t>(size));
        const auto got = get(buffer.data(), buffer.size());
        if (got >= 0) {
            buffer.resize(static_cast<std::size_t>(got));
            return true;
        }
        // `ERANGE` means that the answer outgrew the buffer between the two calls, so the length
        // is asked for again.
        if (errno != ERANGE) return false;
    }
}

std::vector<std::string> names_of(int fd) {
    std::string list;
    if (!read_into(list, [fd](char* data, std::size_t size) { return ::flistxattr(fd, data, size); })) {
        // For `give_attributes` this means nothing to remove; a set that then fails for the same
        // reason gives `Copied::refused`.
        if (unsupported(errno)) return {};
        fail(errno, "failed to list the extended attributes");
    }
    std::vector<std::string> names;
    // Each name ends in a NUL: for `user.a` and `user.b`, `at` goes from 0 to 7 to 14, the size of
    // the list.
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t end = list.find('\0', at);
        names.emplace_back(list.substr(at, end - at));
        at = end == std::string::npos ? list.size() : end + 1;
    }
    return names;
}

}  // namespace

Attributes attributes_of(int fd) {
    Attributes attributes;
    for (auto& name : names_of(fd)) {
        std::string value;
        if (!read_into(value, [fd, &name](char* data, std::size_t size) {
                return ::fgetxattr(fd, name.c_str(), data, size);
            })) {
            // Removed since it was listed.
            if (errno == ENODATA) continue;
            fail(errno, fmt::format("failed to read the extended attribute {}", name));
        }
        // `name` may be moved from only now, as the read and the error message above still use it.
        attributes.emplace_back(std::move(name), std::move(value));
    }
    return attributes;
}

// A refusal can come after some attributes have already changed, and nothing is put back.
Copied give_attributes(int fd, const Attributes& attributes) {
    const auto refused = [](int error) { return error == EPERM || error == EACCES || unsupported(error); };
    for (const auto& name : names_of(fd)) {
        const bool wanted = std::any_of(attributes.begin(), attributes.end(),
                                        [&name](const auto& attribute) { return attribute.first == name; });
        // A wanted name stays, as the loop below overwrites its value. `ENODATA` means that the
        // attribute is already gone, which is the result sought.
        if (wanted || ::fremovexattr(fd, name.c_str()) == 0 || errno == ENODATA) continue;
        if (refused(errno)) return Copied::refused;
        fail(errno, fmt::format("failed to remove the extended attribute {}", name));
    }
    for (const auto& [name, value] : attributes) {
        // With flags of 0 the call creates the attribute or replaces it.
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0) continue;
        if (refused(errno)) return Copied::refused;
        fail(errno, fmt::format("failed to set the extended attribute {}", name));
    }
    return Copied::done;
}

}  // namespace vz::command::fix_hashes
