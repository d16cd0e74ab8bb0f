#pragma once
// One line of nix-daemon's JSON log: parsed, and turned into an API event when
// it reports a derivation's build result or a hash mismatch.

#include "api/logger/store_dir_config.hpp"
#include "log_memory/bounded_deque.hpp"
#include "nix_proto/json_log.hpp"
#include "runtime/broadcast.hpp"
#include "shared/response_events.hpp"

#include <optional>
#include <string_view>

namespace vz::api::logger {

// Where the logger's events go. The recent-events memory stores every one
// directly, so a burst never loses any there; the broadcast hands each to the
// live /events subscribers, which lose the oldest when they fall behind.
struct EventSender {
    rt::BroadcastSender<shared::ResponseEvents> broadcast;
    log_memory::Memory memory;  // may be empty: the events then only go out on the broadcast

    // Whether the event reached anyone: stored in the memory or received by
    // at least one subscriber.
    bool send(shared::ResponseEvents event) const;
};

shared::HashMismatchResponseEventV1 hash_mismatch_event(const nix_proto::json_log::HashMismatch& mismatch);

// The built-path or build-failure event of a derivation's build result; none
// for a substitution.
std::optional<shared::ResponseEvents> build_result_event(const nix_proto::json_log::BuildResult& result,
                                                         const StoreDirConfig& store);

// Parses `line` and broadcasts its event, if any, logging each step. Never
// throws.
void process_line(std::string_view line, const StoreDirConfig& store, const EventSender& sender);

}  // namespace vz::api::logger
