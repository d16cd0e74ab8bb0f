// A line as nix-daemon's JSON log would bring it: parsed as a log message and,
// where it is a build result or a hash mismatch, turned into its API event and
// rendered, the way the logger socket handles it.
#include "api/logger/log_line.hpp"
#include "json/error.hpp"
#include "nix_proto/json_log.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

namespace jl = vz::nix_proto::json_log;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vz::api::logger::StoreDirConfig store{"/nix/store"};
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    std::optional<jl::LogMessage> message;
    try {
        message.emplace(vz::json::from_text<jl::LogMessage>(line));
    } catch (const vz::json::JsonError&) {
        return 0;
    }
    (void)message->debug();
    const auto* result = std::get_if<jl::ResultMsg>(&message->value);
    if (!result) return 0;
    if (const auto* mismatch = std::get_if<jl::HashMismatchMsg>(&result->value)) {
        (void)vz::shared::to_json_text(vz::shared::ResponseEvents{vz::api::logger::hash_mismatch_event(mismatch->payload)});
    } else if (const auto* build = std::get_if<jl::BuildResultMsg>(&result->value)) {
        if (auto event = vz::api::logger::build_result_event(build->payload, store)) (void)vz::shared::to_json_text(*event);
    }
    return 0;
}
