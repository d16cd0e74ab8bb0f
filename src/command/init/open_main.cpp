// The settings-page opener: hands the address to xdg-open when the desktop
// has it, and otherwise prints it for the user.

#include <unistd.h>

#include <cstdio>

namespace {
constexpr const char* kXdgOpen = "/usr/bin/xdg-open";
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ADDRESS\n", argv[0]);
        return 2;
    }
    if (::access(kXdgOpen, X_OK) == 0) {
        ::execl(kXdgOpen, kXdgOpen, argv[1], static_cast<char*>(nullptr));
    }
    std::printf("Open this address to continue: %s\n", argv[1]);
    return 0;
}
