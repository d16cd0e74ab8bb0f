#pragma once
// The error report used by every fallible operation: a chain of messages,
// outermost first, an optional typed root cause and the place where the report
// was created. Layers add context on the way up; exactly one top-level
// boundary turns a report into an exit status.
//
// Every error we throw is an Error: a closed set of failures is a typed error
// derived from it (KindError, EnumError, or TypedError directly), and a foreign
// exception travels as the cause of a report. A handler that catches Error
// catches them all; find<>() reaches the typed error through any number of
// context() layers.

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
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

    // A typed error (a class derived from Error, see TypedError) copied or moved
    // into a plain report keeps its whole object as the report's cause, so that
    // find<>() still reaches it.
    Error(const Error& other);
    Error(Error&& other);
    Error& operator=(const Error& other);
    Error& operator=(Error&& other);
    ~Error() override = default;

    // A new report with `message` as its outermost message and this one as cause.
    // A typed error, which has no location, becomes a report created at `where`.
    Error context(std::string message, std::source_location where = std::source_location::current()) const&;
    Error context(std::string message, std::source_location where = std::source_location::current()) &&;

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

    // The report itself when it is (or derives from) E, else the typed cause
    // that is, however many reports deep.
    template <class E>
    const E* find() const noexcept {
        if constexpr (std::is_base_of_v<Error, E>) {
            if (const auto* self = dynamic_cast<const E*>(this)) return self;
        }
        if (!cause_) return nullptr;
        try {
            std::rethrow_exception(cause_);
        } catch (const E& e) {
            return &e;
        } catch (const Error& inner) {
            return inner.find<E>();
        } catch (...) {
        }
        return nullptr;
    }
    const std::exception_ptr& cause() const noexcept { return cause_; }

    // The report without a recorded location (for errors that stand for a fixed
    // condition rather than a place in the code).
    Error without_location() &&;

protected:
    // The constructors and assignment a typed error uses for its own report,
    // which has one message, no location and no cause unless it is given one.
    struct Typed {};
    Error(Typed, std::string message) : chain_{std::move(message)} {}
    Error(Typed, const Error& other);
    void assign(Typed, const Error& other);
    // Replaces the message of a typed error whose text changes after it is made.
    void set_message(Typed, std::string message) { chain_.front() = std::move(message); }
    // Keeps the typed error that a typed error was made from as its cause.
    void set_cause(Typed, std::exception_ptr cause) { cause_ = std::move(cause); }

private:
    Error() = default;
    // This report, or a typed error as the cause of a report created at `where`.
    Error as_report(std::source_location where) const&;
    Error as_report(std::source_location where) &&;
    // A copy of the whole typed object; never called on a plain report.
    virtual std::exception_ptr typed_copy() const { return nullptr; }
    bool is_typed() const noexcept { return typeid(*this) != typeid(Error); }

    std::vector<std::string> chain_;
    std::exception_ptr cause_;
    std::source_location location_;
    bool has_location_ = false;
};

// The base of a typed error of class Self: a report of one message that can
// be thrown and caught as itself or as a plain Error. Self is the class
// derived last (the one thrown), so that a copy as a plain report keeps all of it.
template <class Self>
class TypedError : public Error {
protected:
    explicit TypedError(std::string message) : Error(Typed{}, std::move(message)) {}
    TypedError(const TypedError& other) : Error(Typed{}, other) {}
    TypedError& operator=(const TypedError& other) {
        assign(Typed{}, other);
        return *this;
    }
    ~TypedError() override = default;

private:
    std::exception_ptr typed_copy() const override {
        return std::make_exception_ptr(static_cast<const Self&>(*this));
    }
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
