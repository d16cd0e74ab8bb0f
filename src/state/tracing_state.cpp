/*
 * Serves filter changes through one task, so replacements are carried out one after another.
 * replace_log_directives puts the directives and a one-shot reply sender on the channel and waits
 * for the answer. The configurator loop parses them, logs the change, sends the outcome and then
 * reloads the filter, or keeps the old one if a directive was refused. shutdown closes the
 * channel, which ends the loop, and then joins the task.
 */
#include "state/tracing_state.hpp"

#include "logging/target.hpp"
#include "logging/task_context.hpp"
#include "util/debug.hpp"

namespace vz::state {
namespace {

constexpr log::Target kLog{"veltrane_zivi::state::tracing"};

constexpr const char* kSubscriberGone = "tracing subscriber should still exist";

}  // namespace

TracingState::TracingState(log::ReloadHandle reload) {
    // Root's directives are carried out before any user's waiting.
    auto [sender, receiver] = rt::channel<Request>(kRequestCapacity, rt::Order::root_first);
    // Held in an optional so that shutdown can close the channel by resetting it.
    requests_.emplace(std::move(sender));
    configurator_.emplace(rt::spawn("tracing-configurator", configurator(std::move(receiver), std::move(reload))));
}

boost::asio::awaitable<void> TracingState::configurator(rt::Receiver<Request> requests, log::ReloadHandle reload) {
    while (auto received = co_await requests.recv_with_peer()) {
        // Carried out for whom it was asked: what it logs is theirs. Nothing
        // below waits.
        const log::PeerScope requester(received->peer);
        Request& request = received->value;
        auto current = reload.current();
        if (!current) throw Error(kSubscriberGone);

        log::Filter replacement;
        DirectivesOutcome outcome;
        for (const auto& text : request.directives) {
            try {
                replacement.add(log::Directive::parse(text));
            } catch (const std::exception& e) {
                // The first directive that fails to parse ends the loop. The partly filled
                // replacement is never loaded, so a list is applied whole or not at all.
                outcome = e.what();
                break;
            }
        }
        const auto current_filters = current->to_string();
        const auto directives = vz::debug(request.directives);
        // Logged before the reload, so it is the old filter that decides whether this line
        // appears. Refused requests are logged too.
        kLog.info({log::field("current_filters", current_filters), log::field("directives", directives)},
                  "Replacing current filters");

        // Noted now because the send below moves the outcome away.
        const bool refused = outcome.has_value();
        std::move(request.reply).send(std::move(outcome));  // the caller may have gone: fine
        if (refused) continue;
        if (!reload.reload(std::move(replacement))) throw Error(kSubscriberGone);
    }
}

boost::asio::awaitable<DirectivesOutcome> TracingState::replace_log_directives(
    std::vector<std::string> directives) const {
    auto span = kLog.info_span("replace_log_directives", {log::field("directives", vz::debug(directives))});
    auto entered = span.enter();
    // Empty once shutdown has run.
    if (!requests_) throw Error("channel closed");
    auto [reply, answer] = rt::oneshot<DirectivesOutcome>();
    bool delivered = true;
    try {
        co_await requests_->send(Request{std::move(directives), std::move(reply)});
    } catch (const Error&) {
        delivered = false;
    }
    if (!delivered) throw Error("channel closed");
    auto outcome = co_await answer.recv();
    // No outcome at all differs from a refusal, which arrives as an outcome holding the parse
    // error.
    if (!outcome) throw Error("channel closed");
    co_return std::move(*outcome);
}

boost::asio::awaitable<void> TracingState::shutdown() && {
    auto span = kLog.info_span("shutdown");
    auto entered = span.enter();
    // Must come before the join: the configurator's loop ends only when the channel yields no more
    // requests, so joining with the sender still held would wait forever.
    requests_.reset();
    // A second shutdown finds no task and returns.
    if (!configurator_) co_return;
    auto joined = co_await configurator_->join();
    configurator_.reset();
    std::move(joined).get();
}

}  // namespace vz::state
