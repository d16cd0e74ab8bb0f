#pragma once
// Why a task ended without a result of its own: it was aborted, or an
// exception that is not an error report escaped it (the task panicked).

#include <exception>
#include <string>

#include "error/error.hpp"

namespace vz::rt {

class JoinError : public TypedError<JoinError> {
public:
    enum class Kind { cancelled, panicked };

    static JoinError cancelled(const std::string& task);
    static JoinError panicked(const std::string& task, std::exception_ptr payload);

    Kind kind() const noexcept { return kind_; }
    bool is_cancelled() const noexcept { return kind_ == Kind::cancelled; }
    bool is_panic() const noexcept { return kind_ == Kind::panicked; }
    // The escaped exception of a panicked task.
    const std::exception_ptr& payload() const noexcept { return payload_; }

    // what(): "task {name} was cancelled" or "task {name} panicked with message {msg:?}"

private:
    JoinError(Kind kind, std::string message, std::exception_ptr payload)
        : TypedError(std::move(message)), kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::exception_ptr payload_;
};

}  // namespace vz::rt
