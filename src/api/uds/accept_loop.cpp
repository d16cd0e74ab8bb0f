#include "api/uds/accept_loop.hpp"

#include "logging/repeated_line.hpp"
#include "logging/task_context.hpp"

#include "error/error.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace vz::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The pause after an accept failure a peer can cause: long enough not to spin
// while descriptors or memory are short, short enough to go unnoticed.
constexpr auto kAcceptRetryPause = 100ms;
// The most connections taken per wait for one.
constexpr std::size_t kAcceptBatch = 256;
// The most connections taken as the loop ends: a full queue of the
// listeners the daemon makes. (Where a listener cannot be shut, a crowd that
// keeps connecting cannot hold the end.)
constexpr std::size_t kLastBatch = 1024;
// Failures that a peer can cause and that pass.
bool is_transient(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EINTR: return true;
        default: return false;
    }
}

}  // namespace

asio::awaitable<void> accept_until_cancelled(UniqueFd listener, rt::CancellationToken token, ConnectionLimits limits,
                                             const log::Target& target, log::Format<std::string> failure,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): a log target of static storage
                                             OnAccept on_accept) {
    asio::local::stream_protocol::acceptor acceptor(co_await asio::this_coro::executor,
                                                    asio::local::stream_protocol(), listener.release());
    acceptor.non_blocking(true);
    const auto counter = std::make_shared<ConnectionCounter>(limits);
    log::RepeatedLine failures;
    log::RepeatedLine refusals;
    const auto admit = [&](UniqueFd fd) {
        auto peer = platform::peer_credentials(fd.get());
        auto admission = counter->admit(peer);
        if (!admission.slot) {
            const char* why =
                admission.refusal == Refusal::user_limit ? "that user holds too many" : "users hold too many";
            // Counted and logged for the user refused, as the work of that
            // user's connections is, not as the daemon's own.
            const log::PeerScope refused(share_user(peer));
            refusals.occur([&target, why, uid = peer ? std::to_string(peer->uid) : "unknown"](
                               log::RepeatedLine::Due due) {
                target.warn({log::field("uid", uid), log::field("repeated", due.occurrences)},
                            "Refusing a connection: {} open connections", why);
            });
            return;
        }
        on_accept(Accepted{std::move(fd), std::move(peer), std::move(*admission.slot)});
    };
    // Once cancelled, the connections already queued are taken and handed
    // on, so that each is answered rather than reset with the listener. On
    // Linux a listener shut for reading refuses new ones meanwhile and keeps
    // those queued (elsewhere, where a listener may be the init's, shared
    // with the next start, it is left as it is).
    const auto close_door = [&] {
#ifdef __linux__
        ::shutdown(acceptor.native_handle(), SHUT_RD);
#endif
        for (std::size_t n = 0; n < kLastBatch; ++n) {
            boost::system::error_code not_taken;
            auto waiting = acceptor.accept(not_taken);
            if (not_taken) return;
            admit(UniqueFd(waiting.release()));
        }
    };
    // Connections are taken only by accepts that complete at once, never by
    // a wait the stop may cancel: an accept that completed as the stop came
    // would lose the race to it, and its connection be closed unread. A
    // wait for the listener that loses leaves the connection queued, for
    // close_door.
    for (;;) {
        auto next = co_await rt::select_biased(
            token.cancelled(), acceptor.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable)));
        if (next.index() == 0) {
            close_door();
            co_return;
        }
        auto [waited] = next.get<1>();
        if (waited) throw Error::from(boost::system::system_error(waited));
        // The connections waiting are taken now rather than one per wait:
        // each wait is a turn behind every connection being served, and
        // root's connection behind a crowd of peers' would wait a turn for
        // each of them. A failure after the first comes again to the next
        // wait.
        boost::system::error_code ec;
        for (std::size_t n = 0; n < kAcceptBatch; ++n) {
            boost::system::error_code not_taken;
            auto waiting = acceptor.accept(not_taken);
            if (not_taken) {
                if (n == 0 && not_taken != asio::error::would_block && not_taken != asio::error::try_again)
                    ec = not_taken;
                break;
            }
            admit(UniqueFd(waiting.release()));
        }
        if (!ec) continue;
        failures.occur([&target, failure, error = ec.message()](log::RepeatedLine::Due due) {
            target.error({log::field("repeated", due.occurrences)}, failure, std::string(error));
        });
        if (!is_transient(ec)) throw Error::from(boost::system::system_error(ec));
        auto pause = co_await rt::select_biased(token.cancelled(), rt::sleep(kAcceptRetryPause));
        if (pause.index() == 0) {
            close_door();
            co_return;
        }
    }
}

}  // namespace vz::api
