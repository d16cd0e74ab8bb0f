#pragma once
// The error report used by every fallible operation: a chain of messages,
// outermost first, an optional typed root cause and the place where the report
// was created. Layers add context on the way up; exactly one top-level
// boundary turns a report into an exit status.

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vz {

class Error : public std::exception {
public:
    // A report whose only message is `message`.
    explicit Error(std::string message,
                   std::source_location where = std::source_location::current());

    // A report whose root cause is a typed exception object; its message is the
    // cause's what() (or chain, when the cause is itself an Error).
    static Error from_exception(std::exception_ptr cause,
                                std::source_location where = std::source_location::current());
    template <class E>
    static Error from(E cause, std::source_location where = std::source_location::current()) {
        return from_exception(std::make_exception_ptr(std::move(cause)), where);
    }

    // A new report with `message` as its outermost message and this one as cause.
    Error context(std::string message) const&;
    Error context(std::string message) &&;

    // The outermost message.
    const char* what() const noexcept override { return chain_.front().c_str(); }
    const std::string& display() const noexcept { return chain_.front(); }
    // Every message, outermost first, joined by ": ".
    std::string alternate() const;
    // The outermost message; then "Caused by:" with one line per cause (indented,
    // numbered from 0 when there are several); then "Location:" when known.
    std::string debug() const;

    const std::vector<std::string>& chain() const noexcept { return chain_; }
    bool has_location() const noexcept { return has_location_; }
    const std::source_location& location() const noexcept { return location_; }

    // The typed root cause if it is (or derives from) E.
    template <class E>
    const E* find() const noexcept {
        if (!cause_) return nullptr;
        try {
            std::rethrow_exception(cause_);
        } catch (const E& e) {
            return &e;
        } catch (...) {
        }
        return nullptr;
    }
    const std::exception_ptr& cause() const noexcept { return cause_; }

    // The report without a recorded location (for errors that stand for a fixed
    // condition rather than a place in the code).
    Error without_location() &&;

private:
    Error() = default;
    std::vector<std::string> chain_;
    std::exception_ptr cause_;
    std::source_location location_;
    bool has_location_ = false;
};

// Converts whatever is currently being handled (inside a catch block) into a
// report, keeping Error reports as they are.
Error current_error(std::source_location where = std::source_location::current());

// Runs f(); any exception leaving it is rethrown as a report with `message`
// added as the outermost context.
template <class F>
decltype(auto) with_context(std::string message, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (...) {
        throw current_error().context(std::move(message));
    }
}

// The outcome of a command that ends without an error report: the exit status
// the process should end with (0 for success). A failure carries a report
// instead and is thrown.
struct ExitStatus {
    int code = 0;
    static constexpr ExitStatus success() { return ExitStatus{0}; }
    friend bool operator==(ExitStatus, ExitStatus) = default;
};

}  // namespace vz
