#pragma once
// A client of QEMU's machine protocol (QMP) over an already connected socket:
// one JSON object per line each way, events interleaved with replies.

#include "util/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/streambuf.hpp>
#include <nlohmann/json.hpp>

#include <string_view>

namespace vz::platform::builder_vm {

class Qmp {
public:
    // Takes the socket; nothing is read until asked.
    Qmp(const boost::asio::any_io_executor& executor, UniqueFd socket);

    // Reads the greeting and leaves the capabilities negotiation mode.
    boost::asio::awaitable<void> handshake();
    // Runs a command and returns its "return" value. Throws vz::Error with
    // QEMU's description for an "error" reply, or when the monitor closes.
    boost::asio::awaitable<nlohmann::json> execute(std::string command);
    // Reads (and drops) messages until the monitor closes.
    boost::asio::awaitable<void> drain();

private:
    boost::asio::awaitable<nlohmann::json> next_message();

    boost::asio::local::stream_protocol::socket socket_;
    boost::asio::streambuf buffer_;
};

}  // namespace vz::platform::builder_vm
