/*
 * Renders logging calls into records and hands them to the installed sink, and builds the span
 * records that events refer to. emit_event does not consult the filter; its caller must have done
 * so. Work done for a peer is first admitted against that peer's share and later charged by the
 * size of the finished record.
 */
#include "logging/dispatch.hpp"

#include "logging/current_span.hpp"
#include "logging/cut_text.hpp"
#include "logging/record_format.hpp"
#include "logging/stack.hpp"
#include "logging/task_context.hpp"

#include <chrono>
#include <vector>

namespace vz::log::detail {
namespace {

std::vector<RenderedField> render_fields(std::initializer_list<FieldRef> fields) {
    std::vector<RenderedField> rendered;
    rendered.reserve(fields.size());
    fmt::memory_buffer buffer;
    for (const FieldRef& f : fields) {
        // The buffer is reused for all fields; without this, each value would begin with the ones
        // before it.
        buffer.clear();
        f.render_value(buffer);
        rendered.push_back({std::string(f.name()), fmt::to_string(buffer)});
        cut_text(rendered.back().value);
    }
    return rendered;
}

}  // namespace

LevelFilter installed_level_for(std::string_view target) noexcept {
    auto stack = installed_stack();
    return stack ? stack->filter.load()->level_for(target) : LevelFilter::off;
}

void emit_event(std::string_view target, Level level, std::initializer_list<FieldRef> fields,
                const std::source_location& location, fmt::string_view format,
                fmt::format_args args) noexcept {
    // One stack serves the whole call, so the shares, colour and sink used belong together.
    auto stack = installed_stack();
    if (!stack) return;
    try {
        const auto peer = current_peer_uid();
        // Asked before any formatting, so a refused event costs no rendering; the size to charge
        // is known only further down.
        if (peer && !stack->shares.admit(*peer)) return;
        std::string message = fmt::vformat(format, args);
        cut_text(message);
        std::vector<RenderedField> rendered = render_fields(fields);
        // The event holds just a raw pointer to the span, so this owner must live until the record
        // is formatted.
        auto span = current_span();
        EventRecord event{std::chrono::system_clock::now(), level, target, message, rendered,
                          location, span.get()};
        const std::string record = format_record(event, stack->colour);
        if (peer) stack->shares.spend(*peer, record.size());
        stack->sink->write(record);
    } catch (...) {
        // Logging never fails its caller; a record that cannot be built
        // (out of memory, a throwing formatter or sink) is dropped.
    }
}

std::shared_ptr<const SpanRecord> make_span(std::string_view target, std::string_view name,
                                            Level level, std::initializer_list<FieldRef> fields) {
    // Unlike in emit_event, an exception from rendering or allocation reaches the caller here.
    return std::make_shared<const SpanRecord>(SpanRecord{
        std::string(target), std::string(name), level, render_fields(fields), current_span()});
}

}  // namespace vz::log::detail
