/*
 * Makes close-on-exec Unix stream sockets and binds or connects them by path, throwing an Error
 * that names the path when bind, listen or connect fails.
 */
#include "api/testing/unix_socket.hpp"

#include "error/error.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace vz::api::testing {
namespace {

constexpr int kBacklog = 128;

// A failed socket() is not checked here: bind or connect on -1 then fails, and the caller throws.
UniqueFd unix_socket() { return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

sockaddr_un address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

}  // namespace

UniqueFd listen_at(const std::filesystem::path& path) {
    // bind refuses a path that exists, even a socket file left by an ended process. Removing a
    // path that is not there is no error.
    std::filesystem::remove(path);
    auto fd = unix_socket();
    auto address = address_of(path);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), kBacklog) != 0)
        throw Error("cannot listen on " + path.string());
    return fd;
}

UniqueFd connect_to(const std::filesystem::path& path) {
    auto fd = unix_socket();
    auto address = address_of(path);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw Error("cannot connect to " + path.string());
    return fd;
}

}  // namespace vz::api::testing
