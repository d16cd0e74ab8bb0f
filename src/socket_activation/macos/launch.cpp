/*
 * Answers launchd's activation call from the LISTEN_* environment variables.
 * launch_activate_socket() first checks that the hand-over is addressed to this process, then
 * matches the name against the declared list and returns the matching descriptors in a malloc'd
 * array. A process-wide set under a mutex records the names given out.
 */
#include "socket_activation/macos/launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vz::socket_activation::macos {
namespace {

constexpr int kFirstDescriptor = 3;

std::optional<long> read_number(const char* name) {
    const char* text = std::getenv(name);
    if (!text) return std::nullopt;
    long value = 0;
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
    // The whole text must be a number: "3x" and an empty value count as absent.
    if (ec != std::errc() || *end != '\0') return std::nullopt;
    return value;
}

// Gives exactly count names, one per descriptor, with empty strings for missing ones: "a:b" with a
// count of 3 gives "a", "b" and "".
std::vector<std::string> names(long count) {
    std::vector<std::string> out;
    const char* text = std::getenv("LISTEN_FDNAMES");
    std::string_view rest = text ? text : "";
    for (long i = 0; i < count; ++i) {
        auto colon = rest.find(':');
        out.emplace_back(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return out;
}

// Names already handed out; the service manager hands each over once.
std::mutex g_taken_mutex;
std::set<std::string> g_taken;

}  // namespace

int launch_activate_socket(const char* name, int** fds, std::size_t* count) {
    const auto pid = read_number("LISTEN_PID");
    const auto listen_fds = read_number("LISTEN_FDS");
    // Variables meant for another process carry its pid and are refused here.
    if (!pid || !listen_fds || *pid != static_cast<long>(::getpid()) || *listen_fds < 0) return ESRCH;
    std::lock_guard lock(g_taken_mutex);
    if (g_taken.count(name)) return EALREADY;
    std::vector<int> matching;
    const auto declared = names(*listen_fds);
    // Entry i belongs to descriptor 3 + i, so for "a:b:a" the name a yields 3 and 5.
    for (long i = 0; i < *listen_fds; ++i)
        if (declared[i] == name) matching.push_back(kFirstDescriptor + static_cast<int>(i));
    if (matching.empty()) return ENOENT;
    auto* array = static_cast<int*>(std::malloc(matching.size() * sizeof(int)));
    if (!array) return ENOMEM;
    for (std::size_t i = 0; i < matching.size(); ++i) {
        ::fcntl(matching[i], F_SETFD, FD_CLOEXEC);
        array[i] = matching[i];
    }
    // Marked only on success, so a name that ended in ENOENT or ENOMEM can be asked for again.
    g_taken.insert(name);
    *fds = array;
    *count = matching.size();
    return 0;
}

}  // namespace vz::socket_activation::macos
