#include "api/uds/accept_loop.hpp"

#include "error/error.hpp"
#include "runtime/select.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vz::api {

namespace asio = boost::asio;

asio::awaitable<void> accept_until_cancelled(UniqueFd listener, rt::CancellationToken token,
                                             const log::Target& target, log::Format<std::string> failure,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): a log target of static storage
                                             OnAccept on_accept) {
    asio::local::stream_protocol::acceptor acceptor(co_await asio::this_coro::executor,
                                                    asio::local::stream_protocol(), listener.release());
    for (;;) {
        auto next = co_await rt::select_biased(token.cancelled(),
                                               acceptor.async_accept(asio::as_tuple(asio::use_awaitable)));
        if (next.index() == 0) co_return;
        auto& [ec, socket] = next.get<1>();
        if (ec) {
            target.error(failure, ec.message());
            throw Error::from(boost::system::system_error(ec));
        }
        on_accept(UniqueFd(socket.release()));
    }
}

}  // namespace vz::api
