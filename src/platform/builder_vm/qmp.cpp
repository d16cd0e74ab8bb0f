/*
 * Exchanges JSON lines with QEMU's monitor in coroutines. Reads go through next_message, which
 * returns one object or throws Error. handshake comes before other commands, and commands run one
 * at a time, since execute takes the first reply it meets as its own.
 */
#include "platform/builder_vm/qmp.hpp"

#include "error/error.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <istream>

namespace vz::platform::builder_vm {

Qmp::Qmp(const boost::asio::any_io_executor& executor, UniqueFd socket)
    : socket_(executor, boost::asio::local::stream_protocol(), socket.release()) {}

boost::asio::awaitable<nlohmann::json> Qmp::next_message() {
    try {
        co_await boost::asio::async_read_until(socket_, buffer_, '\n', boost::asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        throw Error(fmt::format("the QEMU monitor closed: {}", e.code().message()));
    }
    // async_read_until may have buffered more than one line; getline takes the first and leaves
    // the rest for the next call.
    std::istream in(&buffer_);
    std::string line;
    std::getline(in, line);
    // With exceptions off, bad JSON gives a discarded value, which is_object also rejects.
    nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object()) throw Error(fmt::format("the QEMU monitor sent something else than JSON: {}", line));
    co_return message;
}

boost::asio::awaitable<void> Qmp::handshake() {
    auto greeting = co_await next_message();
    if (!greeting.contains("QMP")) throw Error(fmt::format("unexpected QEMU monitor greeting: {}", greeting.dump()));
    co_await execute("qmp_capabilities");
}

boost::asio::awaitable<nlohmann::json> Qmp::execute(std::string command) {
    const std::string request = nlohmann::json{{"execute", command}}.dump() + "\n";
    co_await boost::asio::async_write(socket_, boost::asio::buffer(request), boost::asio::use_awaitable);
    // Events have neither "return" nor "error", so they are dropped here until the reply comes.
    for (;;) {
        auto message = co_await next_message();
        if (auto it = message.find("return"); it != message.end()) co_return *it;
        if (auto it = message.find("error"); it != message.end())
            throw Error(fmt::format("QEMU refused {}: {}", command, it->value("desc", it->dump())));
    }
}

boost::asio::awaitable<void> Qmp::drain() {
    try {
        // The loop ends only by the Error that next_message throws.
        for (;;) co_await next_message();
    } catch (const Error&) {
    }
}

}  // namespace vz::platform::builder_vm
