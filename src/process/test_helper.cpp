// Test child for the process module. Modes:
//   args ARG...      writes each argument followed by a NUL
//   env              writes each environment entry followed by a NUL
//   fds              writes the open descriptors (one per line), then
//                    "fd3: listening" when 3 is a listening socket,
//                    "LISTEN_PID=<value>" and "pid=<own pid>"
//   flood BYTES      writes BYTES bytes to stdout and to stderr, alternating
//   cat              copies stdin to stdout
//   exit CODE        exits with CODE
//   raise SIGNAL     ends itself with SIGNAL
//   pause            waits until killed

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

void write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written <= 0) std::exit(90);
        data += written;
        length -= static_cast<size_t>(written);
    }
}

void write_text(int fd, const std::string& text) { write_all(fd, text.data(), text.size()); }

int list_descriptors() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return 91;
    std::string out;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        if (std::atoi(entry->d_name) == ::dirfd(directory)) continue;
        out += entry->d_name;
        out += '\n';
    }
    ::closedir(directory);
    int listening = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(3, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening) out += "fd3: listening\n";
    const char* listen_pid = std::getenv("LISTEN_PID");
    out += "LISTEN_PID=" + std::string(listen_pid ? listen_pid : "(unset)") + '\n';
    out += "pid=" + std::to_string(::getpid()) + '\n';
    write_text(1, out);
    return 0;
}

int flood(size_t bytes) {
    const std::string chunk(4096, 'x');
    for (size_t done = 0; done < bytes; done += chunk.size()) {
        const size_t length = std::min(chunk.size(), bytes - done);
        write_all(1, chunk.data(), length);
        write_all(2, chunk.data(), length);
    }
    return 0;
}

int copy_stdin() {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got == 0) return 0;
        if (got < 0) return 92;
        write_all(1, buffer, static_cast<size_t>(got));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 99;
    const std::string mode = argv[1];
    if (mode == "args") {
        for (int i = 2; i < argc; ++i) write_all(1, argv[i], std::strlen(argv[i]) + 1);
        return 0;
    }
    if (mode == "env") {
        for (char** entry = environ; *entry != nullptr; ++entry) write_all(1, *entry, std::strlen(*entry) + 1);
        return 0;
    }
    if (mode == "fds") return list_descriptors();
    if (mode == "flood" && argc == 3) return flood(std::strtoul(argv[2], nullptr, 10));
    if (mode == "cat") return copy_stdin();
    if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
    if (mode == "raise" && argc == 3) {
        const int number = std::atoi(argv[2]);
        ::signal(number, SIG_DFL);
        ::raise(number);
        return 93;
    }
    if (mode == "pause") {
        for (;;) ::pause();
    }
    return 99;
}
