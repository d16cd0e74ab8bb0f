#include "logging/task_context.hpp"

#include "logging/current_span.hpp"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <utility>
#include <vector>

namespace vz::log {

class TaskContext {
public:
    TaskContext(std::shared_ptr<const SpanRecord> inherited, std::optional<uid_t> peer)
        : inherited_(std::move(inherited)), peer_(peer) {}

    std::shared_ptr<const SpanRecord> innermost() const {
        std::lock_guard lock(mutex_);
        return entered_.empty() ? inherited_ : entered_.back();
    }

    void push(std::shared_ptr<const SpanRecord> span) {
        std::lock_guard lock(mutex_);
        entered_.push_back(std::move(span));
    }

    // Guards normally leave in reverse order of entry; removing by identity
    // keeps the stack right even when they do not.
    void remove(const SpanRecord* span) {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(entered_.rbegin(), entered_.rend(),
                                  [span](const auto& entry) { return entry.get() == span; });
        if (found != entered_.rend()) entered_.erase(std::next(found).base());
    }

    std::optional<uid_t> peer() const { return peer_; }

private:
    // A task context is normally used by one thread at a time; the lock only
    // keeps the stack intact if one is shared by mistake.
    mutable std::mutex mutex_;
    std::shared_ptr<const SpanRecord> inherited_;
    std::vector<std::shared_ptr<const SpanRecord>> entered_;
    const std::optional<uid_t> peer_;
};

namespace {

// The context installed by a TaskContextScope; null means the thread's default.
thread_local std::shared_ptr<TaskContext> t_installed;

const std::shared_ptr<TaskContext>& current_context() {
    if (t_installed) return t_installed;
    thread_local const std::shared_ptr<TaskContext> t_default = std::make_shared<TaskContext>(nullptr, std::nullopt);
    return t_default;
}

}  // namespace

std::shared_ptr<TaskContext> fork_task_context() { return fork_task_context_for(current_context()->peer()); }

std::shared_ptr<TaskContext> fork_task_context_for(std::optional<uid_t> peer) {
    return std::make_shared<TaskContext>(current_context()->innermost(), peer);
}

std::shared_ptr<TaskContext> daemon_task_context() { return std::make_shared<TaskContext>(nullptr, std::nullopt); }

std::optional<uid_t> current_peer_uid() { return current_context()->peer(); }

TaskContextScope::TaskContextScope(std::shared_ptr<TaskContext> ctx)
    : previous_(std::exchange(t_installed, std::move(ctx))) {}

TaskContextScope::~TaskContextScope() { t_installed = std::move(previous_); }

PeerScope::PeerScope(std::optional<uid_t> uid) : context_(fork_task_context_for(uid)), scope_(context_) {}

PeerScope::~PeerScope() {
    // Anything else installed here means the guard outlived a suspension.
    assert(t_installed == context_ && "a PeerScope was held across a co_await: await rt::work_for instead");
}

std::shared_ptr<const SpanRecord> current_span() { return current_context()->innermost(); }

std::shared_ptr<TaskContext> enter_span(std::shared_ptr<const SpanRecord> span) {
    const auto& ctx = current_context();
    ctx->push(std::move(span));
    return ctx;
}

void exit_span(TaskContext& ctx, const SpanRecord* span) { ctx.remove(span); }

}  // namespace vz::log
