#pragma once
// The typed failures of the HTTP clients. They are thrown wrapped in a
// vz::Error report; callers tell them apart with Error::find<T>().

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace vz::http {

// The request was refused before anything was sent (a header, method, URL or
// target that cannot be sent safely).
class InvalidRequestError : public TypedError<InvalidRequestError> {
public:
    explicit InvalidRequestError(std::string message) : TypedError(std::move(message)) {}
};

// Connecting, TLS, sending or receiving failed, or the server's answer broke
// the protocol (also a redirect to a scheme other than http and https).
class TransportError : public TypedError<TransportError> {
public:
    explicit TransportError(std::string message) : TypedError(std::move(message)) {}
};

// The request's time limit passed before the exchange ended; a transport
// failure of its own kind.
class TimeoutError : public TransportError {
public:
    using TransportError::TransportError;

private:
    // Copied as a plain report, it stays a TimeoutError rather than the
    // TransportError it derives from.
    std::exception_ptr typed_copy() const override { return std::make_exception_ptr(*this); }
};

// The response body grew past the request's limit; a transport failure of
// its own kind that keeps the status the reply came with.
class BodyLimitError : public TransportError {
public:
    BodyLimitError(std::string message, int status) : TransportError(std::move(message)), status_(status) {}
    int status() const noexcept { return status_; }

private:
    std::exception_ptr typed_copy() const override { return std::make_exception_ptr(*this); }
    int status_;
};

// The deadline of a Unix-socket exchange passed: "deadline has elapsed".
class DeadlineError : public TypedError<DeadlineError> {
public:
    DeadlineError();
};

// How much of a body a log line or an error message shows.
inline constexpr std::size_t kBodyExcerptLimit = 4096;

// `body` as text for a log line or an error message: invalid UTF-8 replaced
// by U+FFFD, and past kBodyExcerptLimit bytes cut short with a note of the
// whole length.
std::string body_excerpt(std::string_view body);

// A reply whose status lies outside 200 to 299:
// "HTTP status code 404 Not Found, reply: <body_excerpt(body)>".
class StatusError : public TypedError<StatusError> {
public:
    StatusError(int status, std::string_view body);
    int status() const noexcept { return status_; }
    // The body as text, invalid UTF-8 replaced by U+FFFD.
    const std::string& body() const noexcept { return body_; }

private:
    StatusError(int status, std::string body, int);
    int status_;
    std::string body_;
};

// "404 Not Found"; "599 <unknown status code>" for a code without a standard
// reason phrase.
std::string status_line(int status);

}  // namespace vz::http
