#pragma once
// Spans follow a task, not a thread: every task (a coroutine and whatever it
// awaits) has its own stack of entered spans. The runtime installs a task's
// context on the thread that resumes it, for the length of that resumption.
//
// A task's context also tells which local user, if any, the task works for.
// It is given when the context is made and never changes: set where a peer's
// connection is served, it passes to every task, part and blocking job
// started from there, so that what they cause (log records, telemetry
// events) counts against that user. Work done for another user runs in a
// context of its own (rt::work_for, rt::spawn_for).

#include <sys/types.h>

#include <memory>
#include <optional>

namespace vz::log {

// A task's stack of entered spans.
class TaskContext;

// A context for a new task whose parents are the spans entered in the current
// task right now, working for the same user.
std::shared_ptr<TaskContext> fork_task_context();
// The same, working for `peer` instead (none: root's or the daemon's work):
// for the task that serves a peer's connection, from which everything it
// starts inherits the peer.
std::shared_ptr<TaskContext> fork_task_context_for(std::optional<uid_t> peer);

// A context of the daemon's own that inherits no span: for a record of the
// daemon's made in the middle of a peer's work, which must carry none of it.
std::shared_ptr<TaskContext> daemon_task_context();

// The unprivileged local user the current task works for: the user id of the
// peer it serves, uid_t(-1) for a peer whose credentials could not be read;
// none for root's requests and the daemon's own work.
std::optional<uid_t> current_peer_uid();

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

// Runs the code of the guard's lifetime, on this thread, in a new context
// working for `uid` (none: root's or the daemon's work) with the current
// spans; the context it replaced is back afterwards. For synchronous code
// only: a task's own context is installed anew at each resumption, so across
// a co_await the work would go on for whom the task works for (the checked
// build stops there). Awaited work for another user runs with rt::work_for.
class PeerScope {
public:
    explicit PeerScope(std::optional<uid_t> uid);
    ~PeerScope();
    PeerScope(const PeerScope&) = delete;
    PeerScope& operator=(const PeerScope&) = delete;

private:
    std::shared_ptr<TaskContext> context_;
    TaskContextScope scope_;
};

}  // namespace vz::log
