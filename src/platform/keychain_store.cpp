/*
 * Keeps each password in a file of its own inside one directory, named from the service and the
 * account. Storing first makes the directory private and then writes the item atomically; reading
 * loads the whole file and accepts it only as UTF-8. Both report through CredentialResult, with an
 * errno turned into a negative status in the text.
 */
#include "platform/keychain_store.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error/error.hpp"
#include "error/os_error.hpp"
#include "util/atomic_file.hpp"
#include "util/directories.hpp"
#include "util/encoding.hpp"
#include "util/unique_fd.hpp"

namespace vz::platform {

namespace {

constexpr std::string_view status_link =
    "https://developer.apple.com/documentation/security/1542001-security_framework_result_codes";

constexpr mode_t kParentMode = 0755;

// Sets `error` and `error_msg` together and leaves the password out, so a caller may test any of
// the three.
CredentialResult failure(std::string text) {
    return CredentialResult{true, std::move(text), std::nullopt};
}

// A status number for a system error: the negated errno.
int status_of(int error) { return -error; }

// Takes the sequence length from the lead byte and wants 10xxxxxx in each byte after it. 0xC3 0xA9
// passes as a pair; 0xFF gives length 0 and fails, as does a sequence cut off by the end. Empty
// text passes.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// Creates the directory with mode 0700, or gives an existing one that mode;
// missing directories above it get 0755, whatever the file-creation mask.
void ensure_private_directory(const std::filesystem::path& directory) {
    create_directories(directory.parent_path(), kParentMode);
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        throw_os_error(errno, "failed to create the directory " + directory.string());
    // mkdir's mode is cut by the file-creation mask, and a directory that was already there keeps
    // its own, so the mode is set once more here.
    if (::chmod(directory.c_str(), 0700) != 0)
        throw_os_error(errno, "failed to set the mode of the directory " + directory.string());
}

}  // namespace

std::string unexpected_status_text(int status) {
    return fmt::format("Unexpected status: {}. See: {}", status, status_link);
}

std::filesystem::path KeychainStore::item_path(std::string_view service, std::string_view account) const {
    // A dot cannot occur in hex, so it parts the two names without ambiguity: service "s" and
    // account "a" give "73.61".
    return directory_ / fmt::format("{}.{}", hex_encode(service), hex_encode(account));
}

CredentialResult KeychainStore::read_password(std::string_view /*reason*/, std::string_view service,
                                              std::string_view account) const {
    // With O_NOFOLLOW a symbolic link in the item's place is not opened but fails with ELOOP,
    // reported as a status.
    UniqueFd fd(::open(item_path(service, account).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT) return failure(std::string(not_found_text));
        return failure(unexpected_status_text(status_of(errno)));
    }
    std::string data;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before the wiping, which may change errno.
            int error = errno;
            wipe_buffer(data);
            secure_wipe(chunk, sizeof chunk);
            return failure(unexpected_status_text(status_of(error)));
        }
        if (n == 0) break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    // The password passed through this stack buffer, so it is wiped on success as well as on a
    // failed read.
    secure_wipe(chunk, sizeof chunk);
    if (!valid_utf8(data)) {
        wipe_buffer(data);
        return failure(std::string(unexpected_format_text));
    }
    return CredentialResult{false, std::nullopt, SecretString(std::move(data))};
}

CredentialResult KeychainStore::add_password(std::string_view service, std::string_view account,
                                             const SecretString& password) const {
    try {
        ensure_private_directory(directory_);
        write_file_atomically(item_path(service, account), password.expose(), 0600);
    } catch (const Error& e) {
        const auto* cause = e.find<std::system_error>();
        // An error without a system_error among its causes is reported as EIO.
        return failure(unexpected_status_text(status_of(cause ? cause->code().value() : EIO)));
    }
    return CredentialResult{false, std::nullopt, SecretString()};
}

}  // namespace vz::platform
