#pragma once
// Spans: named, levelled scopes with fields that enclose the events logged
// while they are entered. Entering pushes the span on the current task's
// stack (see task_context.hpp); the guard pops it again.

#include "logging/span_record.hpp"

#include <memory>

namespace vz::log {

class TaskContext;
class SpanGuard;

class Span {
public:
    // A disabled span; entering it does nothing.
    Span() = default;
    explicit Span(std::shared_ptr<const SpanRecord> record) noexcept : record_(std::move(record)) {}

    bool is_enabled() const noexcept { return record_ != nullptr; }
    [[nodiscard]] SpanGuard enter() const;

private:
    std::shared_ptr<const SpanRecord> record_;
};

// Keeps a span entered in the task context it was entered in.
class SpanGuard {
public:
    SpanGuard() = default;
    SpanGuard(SpanGuard&& other) noexcept = default;
    SpanGuard& operator=(SpanGuard&& other) noexcept;
    SpanGuard(const SpanGuard&) = delete;
    SpanGuard& operator=(const SpanGuard&) = delete;
    ~SpanGuard() { exit(); }

private:
    friend class Span;
    SpanGuard(std::shared_ptr<TaskContext> ctx, std::shared_ptr<const SpanRecord> record) noexcept
        : ctx_(std::move(ctx)), record_(std::move(record)) {}
    void exit() noexcept;

    std::shared_ptr<TaskContext> ctx_;
    std::shared_ptr<const SpanRecord> record_;
};

}  // namespace vz::log
