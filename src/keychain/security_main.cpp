// `security find-generic-password -w -a ACCOUNT -s SERVICE [KEYCHAIN]`: prints
// the password of a generic-password item followed by a line feed. A missing
// item exits with status 44, as the system's tool does.

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/keychain_store.hpp"

namespace {

int usage() {
    std::fputs("usage: security find-generic-password -w -a ACCOUNT -s SERVICE [KEYCHAIN]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "find-generic-password") return usage();
    std::string account, service;
    std::string directory(vz::platform::default_keychain_directory);
    bool password_only = false;
    // An option's value is taken unchecked, so it may itself begin with a dash. A trailing -a or
    // -s without a value falls through to the usage error, and of several plain arguments the last
    // names the directory.
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-w") {
            password_only = true;
        } else if ((arg == "-a" || arg == "-s") && i + 1 < argc) {
            (arg == "-a" ? account : service) = argv[++i];
        } else if (!arg.starts_with("-")) {
            directory = arg;
        } else {
            return usage();
        }
    }
    if (!password_only) return usage();
    auto result = vz::platform::KeychainStore(directory).read_password({}, service, account);
    if (result.error_msg) {
        // The store reports a missing item only through its text, so that text is compared to
        // choose status 44; other failures exit with 1.
        if (*result.error_msg == vz::platform::not_found_text) {
            std::fputs("security: SecKeychainSearchCopyNext: The specified item could not be found in the "
                       "keychain.\n", stderr);
            return 44;
        }
        std::fprintf(stderr, "security: %s\n", result.error_msg->c_str());
        return 1;
    }
    const std::string& password = result.password->expose();
    // Written by length, so a password containing a NUL byte is not cut short.
    std::fwrite(password.data(), 1, password.size(), stdout);
    std::fputc('\n', stdout);
    // Output is buffered, so a failed write may first show at the flush; the status then tells the
    // caller not to rely on what it read.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
