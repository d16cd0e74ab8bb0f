// Stands in for `launchctl kickstart -k system/<label>`: asks systemd to
// restart the unit "<label>.service" when systemd runs, and fails otherwise.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {
constexpr const char* kSystemdRunning = "/run/systemd/system";
constexpr const char* kSystemctl = "/usr/bin/systemctl";
constexpr const char* kDomain = "system/";
}  // namespace

int main(int argc, char** argv) {
    // `argc` is tested first, so the later tests can read `argv[1]` to `argv[3]`. A bare "system/"
    // with no label is refused.
    if (argc != 4 || std::strcmp(argv[1], "kickstart") != 0 || std::strcmp(argv[2], "-k") != 0 ||
        std::strncmp(argv[3], kDomain, std::strlen(kDomain)) != 0 || argv[3][std::strlen(kDomain)] == '\0') {
        std::fprintf(stderr, "usage: %s kickstart -k system/LABEL\n", argv[0]);
        return 2;
    }
    struct stat status {};
    // This directory exists when systemd is the running init system.
    if (::stat(kSystemdRunning, &status) != 0 || !S_ISDIR(status.st_mode)) {
        std::fprintf(stderr, "%s: systemd is not running; cannot restart %s\n", argv[0], argv[3]);
        return 1;
    }
    // For example, "system/a.b" becomes the unit "a.b.service".
    const std::string unit = std::string(argv[3] + std::strlen(kDomain)) + ".service";
    ::execl(kSystemctl, kSystemctl, "restart", unit.c_str(), static_cast<char*>(nullptr));
    // Reached only if the exec failed; otherwise systemctl has replaced this process and its exit
    // status is what the caller sees.
    std::perror(kSystemctl);
    return 1;
}
