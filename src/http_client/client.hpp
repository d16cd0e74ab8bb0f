#pragma once
// The outbound HTTP(S) client: libcurl transfers, many at a time, driven by
// the process's one transfer thread (which also bounds how many run at once);
// each outcome is handed back to the awaiting side's executor. Only http and
// https are spoken, also when following redirects; libcurl's trace output is
// never enabled.
//
// Every client shares the process's set of connections. A Client (some copy
// of it) must outlive the requests sent through it; requests still running
// when the last copy goes end as cancelled. Requests still running when the
// executor context they are awaited on shuts down (a runtime's end) are
// cancelled first, their awaiting sides destroyed unresumed.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http_client/client_options.hpp"
#include "http_client/message.hpp"

namespace vz::http {

class Client {
public:
    explicit Client(ClientOptions options = {});

    // Sends `request` and reads the whole response, whatever its status.
    // Throws a vz::Error report caused by InvalidRequestError (refused before
    // sending: control characters in a header, the method or the URL),
    // TimeoutError (the time limit passed) or TransportError (anything else on
    // the way, a refused redirect scheme included). Cancelling the awaiting
    // operation removes the transfer and throws operation_aborted.
    boost::asio::awaitable<Response> send(Request request) const;

private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};

// The process's client with default options, for requests that need nothing
// else; it lives as long as the process.
const Client& shared_client();

}  // namespace vz::http
