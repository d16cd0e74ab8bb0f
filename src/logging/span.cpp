/*
 * Ties an entered span to a guard that remembers the context it was pushed on, so leaving pops it
 * from that context even if another is current by then.
 */
#include "logging/span.hpp"

#include "logging/current_span.hpp"

namespace vz::log {

SpanGuard Span::enter() const {
    if (!record_) return SpanGuard();
    return SpanGuard(enter_span(record_), record_);
}

SpanGuard& SpanGuard::operator=(SpanGuard&& other) noexcept {
    if (this != &other) {
        // Leaves the held span first; once ctx_ is overwritten, nothing could pop it.
        exit();
        ctx_ = std::move(other.ctx_);
        record_ = std::move(other.record_);
    }
    return *this;
}

void SpanGuard::exit() noexcept {
    if (ctx_) exit_span(*ctx_, record_.get());
    ctx_.reset();
    record_.reset();
}

}  // namespace vz::log
