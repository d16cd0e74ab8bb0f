#pragma once
// Spans follow a task, not a thread: every task (a coroutine and whatever it
// awaits) has its own stack of entered spans. The runtime installs a task's
// context on the thread that resumes it, for the length of that resumption.

#include <memory>

namespace vz::log {

// A task's stack of entered spans.
class TaskContext;

// A context for a new task whose parents are the spans entered in the current
// task right now.
std::shared_ptr<TaskContext> fork_task_context();

// Installs `ctx` (not null) as the current task context on this thread for the
// guard's lifetime and restores the previous one afterwards. Without any
// installed context a thread uses its own default context.
class TaskContextScope {
public:
    explicit TaskContextScope(std::shared_ptr<TaskContext> ctx);
    ~TaskContextScope();
    TaskContextScope(const TaskContextScope&) = delete;
    TaskContextScope& operator=(const TaskContextScope&) = delete;

private:
    std::shared_ptr<TaskContext> previous_;
};

}  // namespace vz::log
