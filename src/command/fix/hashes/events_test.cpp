/*
 * Tests `get_events` against a small server on a Unix socket in a scratch directory, and against
 * paths where none listens. The fixture folds the events or the text of the error into one
 * variant, so that a test compares either in the same way. `answered` starts a server with a fixed
 * reply and keeps what it saw in `seen_`, while `outcome` starts none and notes whether the error
 * carried a `TransportError`. The tests cover the request, unusable replies and the ways a
 * connection can fail.
 */
#include "command/fix/hashes/events.hpp"

#include "command/fix/hashes/test_support.hpp"
#include "error/error.hpp"
#include "http_client/errors.hpp"
#include "http_client/test_server.hpp"
#include "http_client/test_support.hpp"
#include "json/read.hpp"
#include "util/scratch_dir.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vz::command::fix_hashes {
namespace {

namespace asio = boost::asio;
using http::testing::Reply;
using http::testing::Seen;
using UnixServer = http::testing::TestServer<asio::local::stream_protocol>;
using Events = std::vector<shared::ResponseEvents>;

const Since kSince = std::chrono::sys_days(std::chrono::year(2025) / std::chrono::April / 11) + std::chrono::hours(14) +
                     std::chrono::minutes(45) + std::chrono::seconds(50);

// Two different events, so that comparing the lists also checks their order.
const Events kEvents = {test::mismatch_event(test::kDrv, test::kBad, test::kGood), test::built_event(test::kOtherDrv)};

std::string events_json(const Events& events) {
    std::string out = "[";
    // `out` starts as `[`, so a size of 1 means that no event is written yet and no comma is due.
    // No events give `[]`.
    for (const auto& event : events) out += (out.size() > 1 ? "," : "") + shared::to_json_text(event);
    return out + "]";
}

// What the decoder says of `body`.
std::string decoder_message(const std::string& body) {
    // The expected text comes from the decoder itself, so the tests do not depend on its wording.
    // They check that `get_events` passes it on unchanged.
    try {
        json::from_text<Events>(body);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "decoded";
}

class GetEvents : public ::testing::Test {
protected:
    std::filesystem::path socket() const { return scratch_.path() / "veltrane-zivi.socket"; }

    // The events of the daemon at socket(), or the text of the report that
    // get_events fails with.
    std::variant<Events, std::string> outcome(std::optional<Since> since = std::nullopt) {
        std::variant<Events, std::string> result;
        // The lambda writes to `result` by reference, so `run_coroutine` must finish the coroutine
        // before it returns.
        http::testing::run_coroutine([&](asio::io_context&) -> asio::awaitable<void> {
            try {
                result = co_await get_events(since, socket());
            } catch (const Error& e) {
                result = e.display();
                // Set on a failure alone, so it speaks of the last call that failed.
                typed_transport_ = e.find<http::TransportError>() != nullptr;
            }
        });
        return result;
    }

    // What get_events gives with a daemon that answers `reply`; what the
    // daemon saw lands in seen_.
    std::variant<Events, std::string> answered(Reply reply, std::optional<Since> since = std::nullopt) {
        std::variant<Events, std::string> result;
        http::testing::run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
            // The server must be there before the request and stay until its record is copied into
            // `seen_`, hence its place inside the coroutine. It gives the same reply to each
            // request.
            UnixServer server(context.get_executor(), {socket().string()}, [&](const Seen&) { return reply; });
            try {
                result = co_await get_events(since, socket());
            } catch (const Error& e) {
                result = e.display();
            }
            seen_ = server.seen();
        });
        // Closing a Unix socket leaves its file behind, and binding to a path that exists fails.
        // Tests call `answered` more than once, so the path has to be free again.
        std::filesystem::remove(socket());
        return result;
    }

    vz::test::ScratchDir scratch_{"vz-fix-hashes"};
    std::vector<Seen> seen_;
    bool typed_transport_ = false;
};

TEST_F(GetEvents, AsksForTheRecentEventsWithNothingOfItsOwn) {
    // The moment `kSince` must come back in the target as 14:45:50 on 11 April 2025, in UTC.
    EXPECT_EQ(answered(Reply{.body = events_json(kEvents)}, kSince), (std::variant<Events, std::string>(kEvents)));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].method, "GET");
    EXPECT_EQ(seen_[0].target, "/events/recent?since=2025-04-11T14:45:50Z");
    EXPECT_EQ(seen_[0].body, "");
    EXPECT_FALSE(seen_[0].headers.contains("Content-Type"));

    // An empty array is a success without events, and without a moment the target has no query.
    // `seen_` was replaced by this call, so index 0 is the new request.
    EXPECT_EQ(answered(Reply{.body = "[]"}), (std::variant<Events, std::string>(Events{})));
    EXPECT_EQ(seen_.at(0).target, "/events/recent");
}

TEST_F(GetEvents, SaysWhatWentWrongWithTheReply) {
    struct Case {
        Reply reply;
        std::string message;
    };
    // The 500 reply has a body that would decode, so its failure has to come from the status. The
    // last three replies name no status and are expected to fail in the decoder: an entry that is
    // no event, text after a complete array, and an empty body.
    const std::vector<Case> cases = {
        {Reply{.status = 404, .body = "no such route"},
         "Got HTTP 404 from Veltrane Zivi; please run `veltrane-zivi upgrade` to get a version that supports this "
         "feature"},
        {Reply{.status = 500, .body = "[]"}, "Got HTTP 500 from Veltrane Zivi"},
        {Reply{.status = 302}, "Got HTTP 302 from Veltrane Zivi"},
        {Reply{.body = "[{\"v\":\"1\"}]"}, decoder_message("[{\"v\":\"1\"}]")},
        {Reply{.body = "[] ["}, decoder_message("[] [")},
        {Reply{.body = ""}, decoder_message("")},
    };
    for (const auto& c : cases) {
        const auto result = answered(c.reply);
        // `std::get` throws when the variant holds events, so the kind is asserted first, with the
        // expected message to tell which case failed.
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.message;
        EXPECT_EQ(std::get<std::string>(result), c.message);
    }
}

TEST_F(GetEvents, ANoDaemonAtTheLinkIsToldApartFromOneThatDoesNotAnswer) {
    const std::string not_running =
        "Could not connect to Veltrane Zivi at " + socket().string() + "; is the veltrane-zivi service running?";
    EXPECT_EQ(outcome(), (std::variant<Events, std::string>(not_running)));

    // A link to a path that does not exist has to read as a daemon that is not running, just like
    // no link at all.
    std::filesystem::create_symlink(scratch_.path() / "gone.socket", socket());
    EXPECT_EQ(outcome(), (std::variant<Events, std::string>(not_running)));
    // The link has to go before the acceptor below can bind to the same path.
    std::filesystem::remove(socket());

    // A socket that nobody listens on any more: the client's own report.
    {
        // The acceptor binds and listens, then closes at the end of the block, while its file
        // stays. A connection now finds the path but nobody behind it. The context is declared
        // first because the acceptor must be destroyed before it.
        asio::io_context context;
        asio::local::stream_protocol::acceptor closed(context, {socket().string()});
    }
    const auto refused = outcome();
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    // The wording is left to the client, so the test asks just that it differs from the other
    // report and that the typed error is still found in it.
    EXPECT_NE(std::get<std::string>(refused), not_running);
    EXPECT_TRUE(typed_transport_) << std::get<std::string>(refused);
}

}  // namespace
}  // namespace vz::command::fix_hashes
