#pragma once
// The span bookkeeping of the current task, used by span guards and events.

#include "logging/span_record.hpp"

#include <memory>

namespace vz::log {

class TaskContext;

// The innermost span of the current task (entered, or inherited when the task
// was forked); null when there is none.
std::shared_ptr<const SpanRecord> current_span();

// Pushes `span` on the current task's stack and returns that task context, so
// the entry can be removed from the same context later.
std::shared_ptr<TaskContext> enter_span(std::shared_ptr<const SpanRecord> span);

// Removes the innermost entry of `span` from `ctx`.
void exit_span(TaskContext& ctx, const SpanRecord* span);

}  // namespace vz::log
