/*
 * Runs curl through a shell pipe on a thread of its own, because popen and fread block, while the
 * calling coroutine polls a flag every 10 ms and leaves its runtime thread free in between.
 */
#include "api/testing/curl.hpp"

#include "runtime/time.hpp"

#include <atomic>
#include <cstdio>
#include <thread>

namespace vz::api::testing {

using namespace std::chrono_literals;

boost::asio::awaitable<std::string> curl(std::filesystem::path socket, std::string args, std::optional<uid_t> user) {
    std::string out;
    std::atomic<bool> done = false;
    std::thread runner([&] {
        std::string command = "curl -s --max-time 5 --unix-socket " + socket.string() + " " + args;
        if (user)
            command = "setpriv --reuid=" + std::to_string(*user) + " --regid=" + std::to_string(*user) +
                      " --clear-groups " + command;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
            ::pclose(pipe);
        }
        // Set after the last write to out. A failed popen gets here too, and the result is then
        // empty.
        done = true;
    });
    while (!done) co_await rt::sleep(10ms);
    // A std::thread destroyed while still joinable would terminate the process.
    runner.join();
    co_return out;
}

}  // namespace vz::api::testing
