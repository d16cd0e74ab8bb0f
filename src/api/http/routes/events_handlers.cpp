/*
 * Serves the live event stream and the replay of remembered events, both as bodies whose pieces
 * are pulled through next() until it returns nullopt. The live stream subscribes to the broadcast
 * while its handler runs, then waits for cancellation, an event or the keep-alive timer, whichever
 * comes first. The replay turns the wall-clock `since` of the query into a cut on the monotonic
 * clock, makes a reading from it, and takes text from the shared memory only as pieces are asked
 * for.
 */
#include "api/http/extract.hpp"
#include "api/http/log_target.hpp"
#include "api/http/routes/handlers.hpp"
#include "logging/repeated_line.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace vz::api::http {
namespace {

using namespace std::chrono_literals;

constexpr auto kKeepAlive = 15s;
// About the size of each piece of a /events/recent reply.
constexpr std::size_t kRecentPieceBytes = 64 * 1024;

// The server-sent events of one /events client.
class EventStream final : public BodyStream {
public:
    EventStream(rt::BroadcastReceiver<shared::ResponseEvents> receiver, rt::CancellationToken token,
                std::shared_ptr<log::RepeatedLine> lagging)
        : receiver_(std::move(receiver)), token_(std::move(token)), lagging_(std::move(lagging)) {}

    boost::asio::awaitable<std::optional<std::string>> next() override {
        for (;;) {
            // Cancellation is listed first so that a stream with events always waiting still ends.
            // The sleep starts anew on each pass, so a keep-alive goes out after 15 s without any
            // wake-up, not every 15 s.
            auto woke = co_await rt::select_biased(token_.cancelled(), receiver_.recv(), rt::sleep(kKeepAlive));
            switch (woke.index()) {
                case 0: co_return std::nullopt;
                // A line starting with a colon is a comment in server-sent events: it keeps the
                // connection busy and clients ignore it.
                case 2: co_return std::string(":\n\n");
                default: break;
            }
            auto& received = woke.get<1>();
            if (received) {
                // An event that cannot be written has been logged by render() and is skipped; the
                // stream itself goes on.
                if (auto event = render(received.value())) co_return event;
                continue;
            }
            if (received.error().is_lagged()) {
                // The client read too slowly and events were dropped before it got to them. The
                // callback logs only when a line is due, and the loop then goes on with the oldest
                // event still held.
                lagging_->occur(
                    [](log::RepeatedLine::Due due) {
                        kLog.warn({log::field("missed_messages", due.amount), log::field("repeated", due.occurrences)},
                                  "Client missed fifo messages");
                    },
                    received.error().missed());
                continue;
            }
            // What remains is a closed sender: no event can follow, so the body ends normally.
            kLog.debug("Sender shutting down");
            co_return std::nullopt;
        }
    }

private:
    static std::optional<std::string> render(const shared::ResponseEvents& event) {
        // The text is built in a local string, so whatever was written before a failure is dropped
        // and never reaches the client.
        std::string json;
        json.reserve(128);
        try {
            shared::write_json(event, json);
        } catch (const Error& e) {
            kLog.error("failed to serialize outbound built path: {}", e.display());
            return std::nullopt;
        }
        // The blank line is what ends an event; without it a client would keep collecting fields
        // and deliver nothing.
        return "data: " + json + "\n\n";
    }

    rt::BroadcastReceiver<shared::ResponseEvents> receiver_;
    rt::CancellationToken token_;
    // Shared with the server state, so the limit on repeated lines spans the streams of all its
    // clients.
    std::shared_ptr<log::RepeatedLine> lagging_;
};

// The JSON array of the recent events selected, sent a piece at a time as the
// peer takes them: nothing holds the whole array, which can be larger than
// what a user may have held for its requests.
class RecentEventsBody final : public BodyStream {
public:
    RecentEventsBody(log_memory::Memory memory, log_memory::Reading reading)
        : memory_(std::move(memory)), reading_(reading) {}

    boost::asio::awaitable<std::optional<std::string>> next() override {
        if (reading_.ended()) co_return std::nullopt;
        co_return memory_->next_piece(reading_, kRecentPieceBytes);
    }
    bool taken_in_time() const noexcept override { return true; }

private:
    log_memory::Memory memory_;
    // Keeps the position between calls, so each piece starts where the last one stopped.
    log_memory::Reading reading_;
};

log_memory::Reading select_reading(const log_memory::SharedBoundedVecDeque& memory, const RecentSelection& selection) {
    if (const auto* instant = std::get_if<log_memory::Instant>(&selection)) return memory.reading_after(*instant);
    // A reading over no events still produces the "[]" a client expects, not an empty body.
    if (std::holds_alternative<NoEvents>(selection)) return log_memory::Reading(0, 0);
    return memory.reading_all();
}

// A valid time beyond the clock's range still selects as expected: before it,
// every event; after it, none.
TimePoint parse_since(std::string_view text) { return parse_rfc3339_clamped(text); }

std::string since_debug(const std::optional<TimePoint>& since) {
    return since ? "Some(" + format_rfc3339_utc(*since) + ")" : "None";
}

}  // namespace

boost::asio::awaitable<ApiResponse> stream_events(UdsServerState state, ApiRequest&) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the router's own request, which Router::handle awaits at once
    auto span = kLog.info_span("stream_events");
    auto entered = span.enter();
    // Subscribing before the reply is returned means that events sent once the client has seen the
    // headers are in the stream; earlier ones are not. The moves empty only this request's own
    // copy of the state.
    auto stream = std::make_unique<EventStream>(state.event_sender.subscribe(), std::move(state.cancel_token),
                                                std::move(state.lagging_streams));
    co_return ApiResponse{200,
                          {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}},
                          {},
                          std::move(stream)};
}

RecentEvents read_recent_events(std::string_view query) {
    return RecentEvents{query_value(query_pairs(query), "since", parse_since)};
}

// Carries the age of `since` over to the monotonic clock. With a wall time of 12:00 and a
// monotonic reading of 1 h, 11:50 is 10 min old and becomes the instant 50 min, while 10:00 lies
// before that clock's zero and selects everything. A `since` equal to wall_now selects what comes
// after this moment.
RecentSelection recent_instant(std::optional<TimePoint> since, TimePoint wall_now, log_memory::Instant monotonic_now) {
    if (!since) return AllEvents{};
    if (*since > wall_now) {
        kLog.debug({log::field("err", "second time provided was later than self")}, "Got negative time delta");
        return NoEvents{};
    }
    // The age of `since` (wall_now - since) is compared before it is computed,
    // so that a `since` far in the past cannot overflow it.
    const auto since_origin = std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic_now.time_since_epoch());
    if (*since < wall_now - since_origin) return AllEvents{};
    // The check above keeps the age within since_origin, so the result cannot fall below the
    // monotonic clock's zero.
    return monotonic_now - std::chrono::duration_cast<log_memory::Instant::duration>(wall_now - *since);
}

std::string debug_form(const RecentSelection& selection) {
    if (std::holds_alternative<AllEvents>(selection)) return "AllEvents";
    if (std::holds_alternative<NoEvents>(selection)) return "NoEvents";
    const auto nanos = std::get<log_memory::Instant>(selection).time_since_epoch().count();
    return "After(Instant { nanos: " + std::to_string(nanos) + " })";
}

boost::asio::awaitable<ApiResponse> recent_events(UdsServerState state, ApiRequest& request) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the router's own request, which Router::handle awaits at once
    const RecentEvents query = read_recent_events(request.query);
    auto span = kLog.info_span("recent_events", {log::field("since", since_debug(query.since))});
    auto entered = span.enter();
    // Both clocks are read together because an age measured on one is applied to the other; any
    // delay between the readings would shift the cut by as much.
    const RecentSelection selection = recent_instant(query.since, now(), std::chrono::steady_clock::now());
    kLog.debug({log::field("after", debug_form(selection))}, "Returning events matching time delta");
    // Made before the next statement moves the memory into the body, which then keeps the two
    // together.
    auto reading = select_reading(*state.log_memory, selection);
    co_return ApiResponse{200,
                          {{"content-type", "application/json"}},
                          {},
                          std::make_unique<RecentEventsBody>(std::move(state.log_memory), reading)};
}

}  // namespace vz::api::http
