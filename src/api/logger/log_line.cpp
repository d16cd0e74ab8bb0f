/*
 * Turns one JSON log line of the Nix daemon into at most one response event and passes it on.
 * process_line parses the line and dispatches the result to a handle overload, which builds the
 * event and gives it to the local send. That calls EventSender::send, which stores the event in
 * memory, when there is one, and broadcasts it. Lines that don't parse are logged and dropped, so
 * bad input does not stop the caller.
 */
#include "api/logger/log_line.hpp"

#include "api/logger/log_target.hpp"
#include "json/error.hpp"
#include "util/encoding.hpp"

#include <chrono>

namespace vz::api::logger {
namespace {

namespace jl = nix_proto::json_log;

// Seconds that nanosecond time points can hold.
constexpr std::int64_t kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();

// Gives no timing at all when either end is out of range, since a time point counted in
// nanoseconds would overflow. For a start of 100 and a stop of 160 the duration is 60 seconds.
std::optional<shared::Timing> timing_of(const std::optional<jl::Timing>& timing) {
    if (!timing) return std::nullopt;
    // Both bounds are exclusive, so kMaxSeconds itself is refused. The limits also keep the
    // subtraction below far from overflowing 64 bits.
    const auto fits = [](std::int64_t s) { return s > -kMaxSeconds && s < kMaxSeconds; };
    if (!fits(timing->start_time) || !fits(timing->stop_time)) return std::nullopt;
    const TimePoint start{std::chrono::seconds(timing->start_time)};
    const TimePoint stop{std::chrono::seconds(timing->stop_time)};
    return shared::Timing{start, stop, std::chrono::seconds(timing->stop_time - timing->start_time)};
}

void send(const EventSender& sender, shared::ResponseEvents event, std::string_view prefix, std::string_view sent) {
    if (!sender.send(std::move(event))) {
        kLog.warn("{}: error broadcasting: {}", prefix, "channel closed");
        return;
    }
    kLog.debug("{}: {}", prefix, sent);
}

void handle(const jl::HashMismatchMsg& message, const StoreDirConfig&, const EventSender& sender) {
    if (kLog.enabled(log::Level::trace))
        kLog.trace({log::field("hash_mismatch", message.payload.debug())}, "Hash mismatch");
    send(sender, {hash_mismatch_event(message.payload)}, "hash-mismatch", "successfully broadcast paths");
}

void handle(const jl::BuildResultMsg& message, const StoreDirConfig& store, const EventSender& sender) {
    const jl::BuildResult& result = message.payload;
    const bool tracing = kLog.enabled(log::Level::trace);
    // Must return before the dereference of event below: build_result_event gives none for a path
    // that is not a DerivedPathBuilt.
    if (std::holds_alternative<jl::DerivedPathOpaque>(result.path)) {
        if (tracing) kLog.trace({log::field("build_result", result.debug())}, "Substitution result");
        return;
    }
    if (tracing) kLog.trace({log::field("build_result", result.debug())}, "Derivation result");
    auto event = build_result_event(result, store);
    send(sender, std::move(*event), "build-result",
         result.success ? "successfully broadcast paths" : "successfully broadcast build failure");
}

// std::visit in process_line needs an overload for this alternative too; it sends nothing.
void handle(const jl::UnknownResult&, const StoreDirConfig&, const EventSender&) {}

}  // namespace

bool EventSender::send(shared::ResponseEvents event) const {
    // Pushed before the broadcast, which moves the event away.
    if (memory) memory->push(event);
    // The broadcast stands on the left of || so that it runs even when memory is set. With memory,
    // zero receivers still count as success.
    return broadcast.send(std::move(event)) > 0 || memory;
}

shared::HashMismatchResponseEventV1 hash_mismatch_event(const jl::HashMismatch& mismatch) {
    // Despite its name, bad is the wanted hash; it goes out in four encodings, the one actually
    // got only as SRI.
    const nix_proto::Hash& bad = mismatch.wanted;
    return {mismatch.store_path,
            {bad.as_base16(), bad.as_nix32(), base64_encode(ByteView(bad.bytes())), bad.as_sri()},
            mismatch.got.as_sri()};
}

std::optional<shared::ResponseEvents> build_result_event(const jl::BuildResult& result, const StoreDirConfig& store) {
    const auto* built = std::get_if<jl::DerivedPathBuilt>(&result.path);
    if (!built) return std::nullopt;
    std::string drv = store.make_store_path(built->drv_path);
    auto timing = timing_of(result.timing);
    // A failure carries no outputs, even if the result lists some.
    if (!result.success) return shared::ResponseEvents{shared::BuildFailureResponseEventV1{std::move(drv), timing, result.provenance}};
    std::vector<std::string> outputs;
    if (result.built_outputs) {
        outputs.reserve(result.built_outputs->size());
        for (const auto& [name, output] : *result.built_outputs) outputs.push_back(store.make_store_path(output.path));
    }
    return shared::ResponseEvents{
        shared::BuiltPathResponseEventV1{std::move(drv), std::move(outputs), timing, result.provenance}};
}

void process_line(std::string_view line, const StoreDirConfig& store, const EventSender& sender) {
    // The whole record of a line, and its costly debug rendering, are made
    // only when they are traced; otherwise only a result that makes an event
    // is kept.
    const bool tracing = kLog.enabled(log::Level::trace);
    std::optional<jl::LogMessage> message;
    std::optional<jl::ResultMsg> result;
    try {
        if (tracing) message.emplace(json::from_text<jl::LogMessage>(line));
        else result = jl::read_known_result(line);
    } catch (const json::JsonError&) {
        kLog.warn({log::debug_field("line", line)}, "Unparsed Nix daemon log line");
        return;
    }
    if (message) {
        // Only a known result is moved out of message, so the else branch can still render the
        // record whole.
        if (auto* known = std::get_if<jl::ResultMsg>(&message->value);
            known && !std::holds_alternative<jl::UnknownResult>(known->value)) {
            result = std::move(*known);
        } else {
            kLog.trace({log::field("event", message->debug())}, "Ignored Nix daemon event");
        }
    }
    if (result) std::visit([&](const auto& r) { handle(r, store, sender); }, result->value);
}

}  // namespace vz::api::logger
