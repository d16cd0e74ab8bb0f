/*
 * Turns the ".exitcode" file that the guest leaves in the build directory into a GuestExit.
 * read_exit_code gets the bytes from read_file_beneath, trims them, parses them with decimal_int32
 * and checks the range. An Unreadable thrown on the way is caught there and becomes a message, as
 * a failed parse or range check does. A result with no lines carries the guest's own status, while
 * a failure carries 255 and one message.
 */
#include "platform/builder_vm/exit_code.hpp"

#include "error/error.hpp"
#include "util/unique_fd.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vz::platform::builder_vm {
namespace {

// openat takes data() as a C string, so this must stay a view of a whole literal with its ending
// null byte.
constexpr std::string_view kFileName = ".exitcode";

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Why the file cannot be read.
class Unreadable : public TypedError<Unreadable> {
public:
    explicit Unreadable(std::string message) : TypedError(std::move(message)) {}
};

[[noreturn]] void unreadable_os_error(int error) { throw Unreadable(std::system_category().message(error)); }

std::string read_file_beneath(const std::filesystem::path& build_root) {
    const UniqueFd directory(::open(build_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) unreadable_os_error(errno);
    // Non-blocking, so that a FIFO left there cannot hold up the open.
    const UniqueFd file(::openat(directory.get(), kFileName.data(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // O_NOFOLLOW makes openat fail with ELOOP when the name is a symbolic link, which is reported
    // like the other wrong file types.
    if (!file && errno == ELOOP) throw Unreadable("not a regular file");
    if (!file) unreadable_os_error(errno);
    struct stat status {};
    // The type and size are taken from the open descriptor, so they describe the file that is read
    // even if the guest replaces the name meanwhile.
    if (::fstat(file.get(), &status) != 0) unreadable_os_error(errno);
    if (!S_ISREG(status.st_mode)) throw Unreadable("not a regular file");
    const std::string too_large = fmt::format("larger than {} bytes", kMaxExitCodeBytes);
    if (status.st_size > static_cast<off_t>(kMaxExitCodeBytes)) throw Unreadable(too_large);
    // One byte more than allowed tells a file that grew since fstat.
    std::string content(kMaxExitCodeBytes + 1, '\0');
    std::size_t length = 0;
    while (length < content.size()) {
        const ssize_t n = ::read(file.get(), content.data() + length, content.size() - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) unreadable_os_error(errno);
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
    }
    if (length > kMaxExitCodeBytes) throw Unreadable(too_large);
    content.resize(length);
    return content;
}

// A decimal Int32 with an optional sign, "+5" included.
std::optional<std::int32_t> decimal_int32(std::string_view text) {
    // from_chars takes a minus but no plus, so the plus is removed here. The digit check then
    // keeps "+-5" from being read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use: "1 2" gives 1 with end at the space,
    // so end must be the end of the text. 4294967296 sets error instead.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool printable_ascii(std::string_view text) {
    // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
    // 0x7e).
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The guest's text as it may reach a terminal: as it is when printable ASCII,
// otherwise in double quotes with every other byte as \xHH.
std::string shown(std::string_view text) {
    if (printable_ascii(text)) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (printable_ascii(std::string_view(&c, 1))) {
            out += c;
        } else {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        }
    }
    return out + "\"";
}

}  // namespace

GuestExit read_exit_code(const std::filesystem::path& build_root) {
    const std::string path = (build_root / kFileName).string();
    std::string content;
    try {
        content = read_file_beneath(build_root);
    } catch (const Unreadable& e) {
        return GuestExit{255, {fmt::format("Reading exit code from {} failed: {}", path, e.what())}};
    }
    // rest is a view into content, which is declared outside the try block to outlive it.
    const std::string_view rest = trimmed(content);
    const auto code = decimal_int32(rest);
    if (!code) {
        return GuestExit{255, {fmt::format("Reading exit code from {} failed: contents were not a valid Int32\n"
                                           "Contents: {}", path, shown(rest))}};
    }
    // A process status keeps only 8 bits, so 256 would end as 0. Here rest needs no escaping,
    // because it parsed as a sign and digits.
    if (*code < 0 || *code > 255) {
        return GuestExit{255, {fmt::format("Reading exit code from {} failed: contents were not an exit status "
                                           "from 0 to 255\nContents: {}", path, rest)}};
    }
    return GuestExit{*code, {}};
}

}  // namespace vz::platform::builder_vm
