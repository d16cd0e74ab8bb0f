/*
 * Serves events in two ways: as a live server-sent stream and as a JSON array of remembered ones.
 * stream_events subscribes to the broadcast and hands an EventStream to the connection, which
 * pulls pieces through next() until it yields nothing. recent_events turns the query's wall-clock
 * time into a point on the monotonic clock, copies the matching events from the log memory and
 * joins them. In both, an event that fails to serialise is logged and skipped.
 */
#include "api/http/extract.hpp"
#include "api/http/handlers.hpp"
#include "api/http/log_target.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace vz::api::http {
namespace {

using namespace std::chrono_literals;

constexpr auto kKeepAlive = 15s;

// The server-sent events of one /events client.
class EventStream final : public BodyStream {
public:
    EventStream(rt::BroadcastReceiver<shared::ResponseEvents> receiver, rt::CancellationToken token)
        : receiver_(std::move(receiver)), token_(std::move(token)) {}

    // The index follows the argument order: 0 is cancellation, 1 a received event or error, 2 the
    // timer. The sleep is made anew on each pass, so a keep-alive goes out only after 15 seconds
    // without any wake-up, even one that sent nothing. An empty result ends the stream.
    boost::asio::awaitable<std::optional<std::string>> next() override {
        for (;;) {
            auto woke = co_await rt::select_biased(token_.cancelled(), receiver_.recv(), rt::sleep(kKeepAlive));
            switch (woke.index()) {
                case 0: co_return std::nullopt;
                // A line starting with a colon is a comment in the event-stream format, so clients
                // ignore it while the connection sees traffic.
                case 2: co_return std::string(":\n\n");
                default: break;
            }
            auto& received = woke.get<1>();
            if (received) {
                if (auto event = render(received.value())) co_return event;
                continue;
            }
            // Lagging loses events but not the subscription: the loop goes on with later ones, and
            // the gap is only logged, not told to the client. Any other receive error ends the
            // stream.
            if (received.error().is_lagged()) {
                const std::uint64_t missed = received.error().missed();
                kLog.warn({log::field("missed_messages", missed)}, "Client missed fifo messages");
                continue;
            }
            kLog.debug("Sender shutting down");
            co_return std::nullopt;
        }
    }

private:
    // The blank line ends the event. The JSON must stay on one line, since a raw line break would
    // cut the data field short.
    static std::optional<std::string> render(const shared::ResponseEvents& event) {
        std::string json;
        json.reserve(128);
        try {
            shared::write_json(event, json);
        } catch (const Error& e) {
            kLog.error("failed to serialize outbound built path: {}", e.display());
            return std::nullopt;
        }
        return "data: " + json + "\n\n";
    }

    rt::BroadcastReceiver<shared::ResponseEvents> receiver_;
    rt::CancellationToken token_;
};

TimePoint parse_since(std::string_view text) { return parse_rfc3339(text); }

std::string since_debug(const std::optional<TimePoint>& since) {
    return since ? "Some(" + format_rfc3339_utc(*since) + ")" : "None";
}

}  // namespace

boost::asio::awaitable<ApiResponse> stream_events(UdsServerState state, ApiRequest&) {
    auto span = kLog.info_span("stream_events");
    auto entered = span.enter();
    // The subscription is taken here, before the reply's head is written, rather than at the first
    // call of next(). The token can be moved out because state is this coroutine's own copy.
    auto stream = std::make_unique<EventStream>(state.event_sender.subscribe(), std::move(state.cancel_token));
    co_return ApiResponse{200,
                          {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}},
                          {},
                          std::move(stream)};
}

// Without "since" the field stays empty, which later selects every event. A repeated key, or text
// the parser throws on, becomes a 400.
RecentEvents read_recent_events(std::string_view query) {
    return RecentEvents{query_value(query_pairs(query), "since", parse_since)};
}

// Carries the age of a wall-clock time over to the monotonic clock. With since 30 s ago and the
// monotonic clock at 1000 s, the result is 970 s. A time in the future selects nothing.
RecentSelection recent_instant(std::optional<TimePoint> since, TimePoint wall_now, log_memory::Instant monotonic_now) {
    if (!since) return AllEvents{};
    const auto age = wall_now - *since;
    if (age < std::chrono::nanoseconds::zero()) {
        kLog.debug({log::field("err", "second time provided was later than self")}, "Got negative time delta");
        return NoEvents{};
    }
    // An age beyond the clock's own reading would give an instant before its origin: 2000 s of age
    // at a reading of 1000 s selects everything instead.
    const auto since_origin = monotonic_now.time_since_epoch();
    if (age > since_origin) return AllEvents{};
    return monotonic_now - std::chrono::duration_cast<log_memory::Instant::duration>(age);
}

std::string debug_form(const RecentSelection& selection) {
    if (std::holds_alternative<AllEvents>(selection)) return "AllEvents";
    if (std::holds_alternative<NoEvents>(selection)) return "NoEvents";
    const auto nanos = std::get<log_memory::Instant>(selection).time_since_epoch().count();
    return "After(Instant { nanos: " + std::to_string(nanos) + " })";
}

boost::asio::awaitable<ApiResponse> recent_events(UdsServerState state, ApiRequest& request) {
    const RecentEvents query = read_recent_events(request.query);
    auto span = kLog.info_span("recent_events", {log::field("since", since_debug(query.since))});
    auto entered = span.enter();
    const RecentSelection selection = recent_instant(query.since, now(), std::chrono::steady_clock::now());
    kLog.debug({log::field("after", debug_form(selection))}, "Returning events matching time delta");
    std::vector<shared::ResponseEvents> events;
    // NoEvents matches neither branch, so the list stays empty and the body becomes "[]".
    if (std::holds_alternative<AllEvents>(selection))
        events = state.log_memory->copy_all();
    else if (const auto* instant = std::get_if<log_memory::Instant>(&selection))
        events = state.log_memory->copy_after(*instant);

    // An event that cannot be written is left out (and logged) rather than
    // failing the whole list for every client.
    std::string body = "[";
    for (const auto& event : events) {
        // Taken before the comma, so that a rollback removes the comma together with any
        // half-written JSON. The size is 1 until an event has been kept, so a failed first event
        // leaves no leading comma.
        const std::size_t mark = body.size();
        if (mark > 1) body.push_back(',');
        try {
            shared::write_json(event, body);
        } catch (const Error& e) {
            body.resize(mark);
            kLog.error("failed to serialize recent event: {}", e.display());
        }
    }
    body.push_back(']');
    co_return ApiResponse::json(std::move(body));
}

}  // namespace vz::api::http
